// What the player page's developers are promised: the TypeScript declarations in sdk/ name the
// bridge a running client gives the page, the example player page is shown, and the readiness
// timing the integration guide states holds for the real client.
#include "support/client_test.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace e2e {
namespace {

using Json = nlohmann::json;

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The members of every interface of a declaration file: for each interface, its methods and
// its properties with their type. Comments are dropped first; a member is a statement ended by
// `;` at the interface's own level, so object types inside parameters and results are never
// mistaken for members.
struct Interface {
    std::set<std::string> methods;
    std::map<std::string, std::string> properties;
};

std::map<std::string, Interface> parse_interfaces(std::string text) {
    text = std::regex_replace(text, std::regex(R"(/\*[\s\S]*?\*/)"), " ");
    text = std::regex_replace(text, std::regex(R"(//[^\n]*)"), " ");

    std::map<std::string, Interface> interfaces;
    const std::regex header(R"(\binterface\s+([A-Za-z_]\w*)\s*\{)");
    const std::regex member(R"(^\s*(?:readonly\s+)?([A-Za-z_$][\w$]*)\??\s*(<[^(]*>)?\s*([(:]))");
    for (std::sregex_iterator it(text.begin(), text.end(), header), end; it != end; ++it) {
        Interface& found = interfaces[(*it)[1]];
        size_t at = static_cast<size_t>(it->position() + it->length());
        int braces = 1, parens = 0;
        std::string statement;
        auto take = [&] {
            std::smatch m;
            if (std::regex_search(statement, m, member)) {
                if (m[3] == "(")
                    found.methods.insert(m[1]);
                else {
                    std::string type = statement.substr(static_cast<size_t>(m.position(3) + 1));
                    type.erase(0, type.find_first_not_of(" \t\n"));
                    type.erase(type.find_last_not_of(" \t\n;") + 1);
                    found.properties[m[1]] = type;
                }
            }
            statement.clear();
        };
        for (; at < text.size() && braces > 0; ++at) {
            const char c = text[at];
            if (c == '{')
                ++braces;
            else if (c == '}' && --braces == 0)
                break;
            else if (c == '(')
                ++parens;
            else if (c == ')')
                --parens;
            if (c == ';' && braces == 1 && parens == 0) {
                take();
                continue;
            }
            statement += c;
        }
        take();
    }
    return interfaces;
}

// Every function reachable from interface `root`, as dotted paths ("app.getVersion"), following
// properties whose type is another interface of the file.
void declared_functions(const std::map<std::string, Interface>& interfaces,
                        const std::string& root, const std::string& prefix,
                        std::set<std::string>& out) {
    auto it = interfaces.find(root);
    if (it == interfaces.end())
        return;
    for (const std::string& method : it->second.methods)
        out.insert(prefix + method);
    for (const auto& [name, type] : it->second.properties)
        declared_functions(interfaces, type, prefix + name + ".", out);
}

const std::filesystem::path sdk_dir = RITMO_SDK_DIR;

// The page walks the object it was given and the handle of its own window, own and inherited
// properties alike, and reports every function it finds by its path.
const char* bridge_walk = R"JS(
const walk = (object, prefix, out) => {
  const names = new Set();
  for (let o = object; o && o !== Object.prototype && o !== Function.prototype; o = Object.getPrototypeOf(o))
    for (const name of Object.getOwnPropertyNames(o))
      names.add(name);
  for (const name of names) {
    if (name === 'constructor')
      continue;
    const value = object[name];
    if (typeof value === 'function')
      out.push(prefix + name);
    else if (value && typeof value === 'object')
      walk(value, prefix + name + '.', out);
  }
  return out;
};
report({kind: 'bridge-functions',
        bridge: walk(nativeBridge, '', []),
        handle: walk(nativeBridge.window.current(), '', []),
        agent: navigator.userAgent});
)JS";

class PageDeveloper : public ClientTest {};

TEST_F(PageDeveloper, the_declarations_name_every_function_of_the_bridge_and_no_other) {
    const auto interfaces = parse_interfaces(read_text(sdk_dir / "ritmolenta-bridge.d.ts"));
    std::set<std::string> declared_bridge, declared_handle;
    declared_functions(interfaces, "NativeBridge", "", declared_bridge);
    declared_functions(interfaces, "WindowHandle", "", declared_handle);
    // A file the parser misread would make both sides empty or tiny; these must be found.
    ASSERT_TRUE(declared_bridge.count("app.getShellVersion") && declared_bridge.count("invoke"))
        << "the declaration file was not read as expected";
    ASSERT_TRUE(declared_handle.count("onCloseRequested") && declared_handle.count("setSize"));

    serve_player(bridge_walk);
    start_client();
    auto found = wait_for_kind("bridge-functions");
    ASSERT_TRUE(found) << "the page did not report the bridge's functions";
    // The user agent the player page sees, for the integration guide's readers.
    RecordProperty("user_agent", found->body["agent"].dump());
    std::cout << "user agent: " << found->body["agent"].get<std::string>() << '\n';

    struct Side {
        const char* what;
        const std::set<std::string>& declared;
        const Json& present;
    };
    for (const Side& side : {Side{"nativeBridge", declared_bridge, found->body["bridge"]},
                             Side{"a window handle", declared_handle, found->body["handle"]}}) {
        std::set<std::string> present;
        for (const Json& name : side.present)
            present.insert(name.get<std::string>());
        for (const std::string& name : present)
            EXPECT_TRUE(side.declared.count(name)) << side.what << " has " << name
                                                   << ", which the declarations do not name";
        for (const std::string& name : side.declared)
            EXPECT_TRUE(present.count(name))
                << "the declarations name " << name << ", which " << side.what << " lacks";
    }
}

TEST_F(PageDeveloper, the_example_player_page_is_shown_in_place_of_the_loader) {
    const std::map<std::string, std::string> types = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"}};
    const std::filesystem::path dir = sdk_dir / "example-player";
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        auto type = types.find(entry.path().extension().string());
        ASSERT_NE(type, types.end()) << "no content type for " << entry.path();
        const std::string name = entry.path().filename().string();
        Page page{.content_type = type->second, .body = read_text(entry.path())};
        m_server->set_page(build_paths().service_host,
                           name == "index.html" ? "/webplayer/" : "/webplayer/" + name, page);
    }
    start_client();
    auto player = wait_for_shown_player();
    ASSERT_TRUE(player) << "the example player page was not shown";
    auto loader = wait_for_window([](const WindowState& w) { return is_loader(w) && !w.mapped; });
    EXPECT_TRUE(loader) << "the loader stayed on screen";
}

// The guide's advice for what a page does before it is shown: a page ready only in its third
// document is loaded four times behind the loader, and what waits for the page to be seen runs
// once, in the document shown.
TEST_F(PageDeveloper, what_waits_until_the_page_is_shown_runs_once_however_often_it_was_loaded) {
    serve_player(R"JS(
const loads = Number(sessionStorage.getItem('loads') || 0) + 1;
sessionStorage.setItem('loads', String(loads));
report({kind: 'load', loads, visibility: document.visibilityState});
window.RitlenPlayer = {isInitialized: () => loads >= 3};
function whenShown() {
  return new Promise((resolve) => {
    if (document.visibilityState === 'visible')
      return resolve();
    const seen = () => {
      if (document.visibilityState !== 'visible')
        return;
      document.removeEventListener('visibilitychange', seen);
      resolve();
    };
    document.addEventListener('visibilitychange', seen);
  });
}
whenShown().then(() => report({kind: 'shown-effect', loads}));
)JS");
    start_client();
    ASSERT_TRUE(wait_for_shown_player());
    auto effect = wait_for_kind("shown-effect");
    ASSERT_TRUE(effect);
    // Every document before the one shown was loaded and left unseen.
    const int shown = effect->body["loads"];
    EXPECT_GE(shown, 3);
    for (const Report& r : reports_of("load")) {
        if (r.body["loads"] < shown) {
            EXPECT_EQ(r.body["visibility"], "hidden") << r.body;
        }
    }
    EXPECT_EQ(reports_of("shown-effect").size(), 1u);
    expect_no_page_errors();
}

// Where the machine's GL draws on the CPU the client paints its pages without GL compositing;
// a player that draws with WebGL (a visualiser, say) must still get a context that draws.
TEST_F(PageDeveloper, a_player_page_draws_with_webgl) {
    serve_settled_player(R"JS(
if (playerSettled) {
  const canvas = document.createElement('canvas');
  canvas.width = canvas.height = 4;
  const gl = canvas.getContext('webgl');
  if (!gl) {
    report({kind: 'webgl', context: false});
  } else {
    gl.clearColor(0.2, 0.4, 0.6, 1);
    gl.clear(gl.COLOR_BUFFER_BIT);
    const pixel = new Uint8Array(4);
    gl.readPixels(1, 1, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, pixel);
    report({kind: 'webgl', context: true, pixel: Array.from(pixel)});
  }
}
)JS");
    start_client();
    auto drawn = wait_for_kind("webgl");
    ASSERT_TRUE(drawn) << m_server->describe_traffic();
    ASSERT_TRUE(drawn->body.value("context", false)) << "the page got no WebGL context";
    EXPECT_EQ(drawn->body["pixel"], Json::parse("[51, 102, 153, 255]")) << drawn->body.dump();
    expect_no_page_errors();
}

// --- Readiness timing -----------------------------------------------------------------------

// A page that becomes ready a fixed time after its own document started. It answers the
// client's check from then on and, when `reports` is set, also sends the ready event itself.
struct ReadyCase {
    const char* name;
    int ready_after_ms;
    bool reports;
    bool shown;
};

void PrintTo(const ReadyCase& c, std::ostream* out) {
    *out << c.name;
}

class ReadyAfter : public ClientTest, public ::testing::WithParamInterface<ReadyCase> {};

TEST_P(ReadyAfter, a_page_is_shown_only_if_it_is_ready_before_the_next_check_reloads_it) {
    const ReadyCase& c = GetParam();
    const std::string after = std::to_string(c.ready_after_ms);
    serve_player("window.RitlenPlayer = {isInitialized: () => performance.now() >= " + after +
                 "};\n" +
                 (c.reports ? "setTimeout(() => nativeBridge.event.emit('RitlenPlayerInitialized', "
                              "true), " +
                                  after + ");\n"
                            : ""));
    start_client();
    auto player_loads = [&] {
        size_t n = 0;
        for (const Request& r : m_server->requests())
            n += r.host == build_paths().service_host && r.path == "/webplayer/";
        return n;
    };
    if (c.shown) {
        EXPECT_TRUE(wait_for_shown_player()) << "the page was never shown";
    } else {
        // Five documents span four checks, 12 s of reloading every 3 s.
        // The request log wakes no display wait, so it is looked at every 50 ms.
        const auto until = std::chrono::steady_clock::now() + generous_deadline;
        while (player_loads() < 5 && std::chrono::steady_clock::now() < until)
            wait_until([&] { return player_loads() >= 5; }, std::chrono::milliseconds(50));
        ASSERT_GE(player_loads(), 5u) << "the page was not reloaded four times";
        // A Wayland compositor knows a window only once it is shown.
        if (wayland_run()) {
            for (const WindowState& w : client_window_states())
                EXPECT_FALSE(is_player(w)) << "the page was shown";
            expect_no_page_errors();
            return;
        }
        auto player = wait_for_window(is_player);
        ASSERT_TRUE(player);
        EXPECT_FALSE(player->mapped) << "the page was shown";
        for (const RootEvent& e : m_root_events->events())
            EXPECT_FALSE(e.window == player->id && e.kind == RootEvent::Kind::mapped)
                << "the page was shown at some point";
    }
    expect_no_page_errors();
}

INSTANTIATE_TEST_SUITE_P(, ReadyAfter,
                         ::testing::Values(ReadyCase{"answers_at_2_0_s", 2000, false, true},
                                           ReadyCase{"answers_at_3_5_s", 3500, false, false},
                                           ReadyCase{"reports_at_2_0_s", 2000, true, true},
                                           ReadyCase{"reports_at_3_5_s", 3500, true, false}),
                         case_name);

} // namespace
} // namespace e2e
