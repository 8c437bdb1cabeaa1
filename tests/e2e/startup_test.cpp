// The client's start as seen from outside: its first window, the page in it, and how it ends.
#include "support/client_test.h"
#include "support/page_scripts.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <set>

namespace e2e {
namespace {

// The loader window as configured: its page sees 300 x 300, the user cannot resize it, and it
// sits in the middle of the screen. The X window may be taller than the page by the menu bar.
void expect_loader_window(const XConnection& x, const WindowState& loader,
                          const nlohmann::json& viewport) {
    EXPECT_EQ(loader.title, product_name);
    EXPECT_EQ(viewport.value("width", 0), 300) << viewport;
    EXPECT_EQ(viewport.value("height", 0), 300) << viewport;
    EXPECT_EQ(loader.size.width, 300);
    EXPECT_GE(loader.size.height, 300);
    // A Wayland compositor keeps a window's size limits to itself and places windows where it
    // chooses.
    if (wayland_run())
        return;
    EXPECT_EQ(loader.min_size, loader.size) << "the user could make it smaller";
    EXPECT_EQ(loader.max_size, loader.size) << "the user could make it larger";
    Size screen = x.screen_size();
    EXPECT_LE(std::abs(loader.x - (screen.width - loader.size.width) / 2), 1)
        << "not centred across";
    EXPECT_LE(std::abs(loader.y - (screen.height - loader.size.height) / 2), 1)
        << "not centred down";
}

class Startup : public ClientTest {
protected:
    // Serves a player page that never reports ready, so the client stays in its loading
    // state, and that has the loader page report the size it is given and when its `load`
    // event came, in milliseconds since the epoch.
    void serve_viewport_probe() {
        serve_player(run_in_loader(R"JS(
const navigation = performance.getEntriesByType('navigation')[0];
report({kind: 'loader-viewport', width: innerWidth, height: innerHeight,
        loadedAt: navigation ? performance.timeOrigin + navigation.loadEventStart : null});
)JS"));
    }

    // Waits for the mapped loader window and its page's report, and checks both.
    std::optional<WindowState> expect_shown_loader() {
        auto loader = wait_for_shown_loader();
        EXPECT_TRUE(loader) << "no mapped window titled " << product_name;
        auto viewport = wait_for_kind("loader-viewport");
        EXPECT_TRUE(viewport) << "the loader page did not report its size";
        if (loader && viewport) {
            expect_loader_window(*m_x, *loader, viewport->body);
            const nlohmann::json& loaded_at = viewport->body["loadedAt"];
            m_loaded_at_ms = loaded_at.is_number() ? loaded_at.get<double>() : 0;
        }
        return loader;
    }

    double m_loaded_at_ms = 0;
};

TEST_F(Startup, first_window_is_the_loader_created_hidden_and_shown_once_its_page_loaded) {
    serve_viewport_probe();
    start_client();
    auto loader = expect_shown_loader();
    ASSERT_TRUE(loader);

    // The creation order, from the log that started before the client: the loader comes first
    // (any other window, such as the player's, is made later by the loader's page), unmapped
    // and already at its final size, and is mapped only afterwards.
    std::set<XWindowId> ours;
    for (XWindowId w : client_windows(*m_x, m_client->pid()))
        ours.insert(w);
    const std::vector<RootEvent>& events = m_root_events->events();
    auto first_created = std::find_if(events.begin(), events.end(), [&](const RootEvent& e) {
        return e.kind == RootEvent::Kind::created && ours.count(e.window);
    });
    ASSERT_NE(first_created, events.end());
    EXPECT_EQ(first_created->window, loader->id) << "another window came before the loader";
    EXPECT_FALSE(first_created->override_redirect);
    // GTK 4 makes a toplevel's X window 1x1 and sizes it when it is first shown.
    if (!client_on_gtk4()) {
        EXPECT_EQ((Size{first_created->width, first_created->height}), loader->size);
    }
    auto first_mapped = std::find_if(first_created, events.end(), [&](const RootEvent& e) {
        return e.kind == RootEvent::Kind::mapped && e.window == loader->id;
    });
    ASSERT_NE(first_mapped, events.end()) << "its mapping was not seen after its creation";

    // Mapped once the page had loaded. The test reads the map event no earlier than it happens,
    // so a slow machine can only make the mapping look later, never earlier: the comparison
    // fails only for a window shown before its page's `load`. The margin covers the page
    // clock's coarse resolution.
    ASSERT_GT(m_loaded_at_ms, 0) << "the loader page gave no load time";
    double mapped_at_ms =
        std::chrono::duration<double, std::milli>(first_mapped->seen_at.time_since_epoch()).count();
    EXPECT_GE(mapped_at_ms, m_loaded_at_ms - 20)
        << "the loader window was shown " << m_loaded_at_ms - mapped_at_ms
        << " ms before its page had loaded";
}

TEST_F(Startup, command_line_arguments_change_nothing) {
    serve_viewport_probe();
    // Options GTK or GLib would act on if the arguments reached them, the usual informational
    // flags, an address, an empty argument and bytes that are not UTF-8.
    start_client({"--display=:99", "--name=impostor", "--class=Impostor", "--g-fatal-warnings",
                  "--gtk-debug=all", "--help", "--version", "-v", "https://evil.example/webplayer/",
                  "--", "", "\xff\xfe"});
    auto loader = expect_shown_loader();
    ASSERT_TRUE(loader);
    EXPECT_NE(loader->wm_class_name, "impostor");
    EXPECT_NE(loader->wm_class_class, "Impostor");

    // The start went on as usual (the player page ran), the address given on the command line
    // was never asked for, and the client still runs.
    for (const Request& r : m_server->requests())
        EXPECT_NE(r.host, "evil.example") << r.path;
    EXPECT_TRUE(m_client->running());
}

TEST_F(Startup, version_and_help_print_and_exit_0_without_opening_the_client) {
    serve_viewport_probe();
    struct Case {
        std::string argument;
        std::regex expected; // the whole output
    };
    const Case cases[] = {
        {"--version", std::regex("ritmolenta " RITMO_VERSION "\n")},
        {"--help", std::regex("Usage: ritmolenta \\[--version \\| --help\\]\n[^]*--help[^]*\n")},
    };
    for (const Case& c : cases) {
        // Arguments after the first are ignored, as they are when the client starts.
        auto spawned = ClientProcess::spawn(build_paths().client, {c.argument, "--ignored"},
                                            client_environment(m_env));
        ASSERT_TRUE(spawned) << spawned.message();
        auto status = spawned.value()->wait_for_exit(generous_deadline);
        ASSERT_TRUE(status) << c.argument << ": the client kept running";
        EXPECT_TRUE(status->exited_with(0)) << c.argument << ": " << status->describe();
        EXPECT_TRUE(std::regex_match(spawned.value()->stdout_text(), c.expected))
            << c.argument << ": " << spawned.value()->stdout_text();
        EXPECT_EQ(spawned.value()->stderr_text(), "") << c.argument;
    }
    // Neither opened a window, and so neither asked the service for the player.
    EXPECT_TRUE(client_window_states().empty());
    EXPECT_TRUE(m_server->requests().empty());
}

TEST_F(Startup, loader_origin_serves_the_packed_pages_byte_for_byte) {
    // The loader window fetches both files from its own origin and posts them back; nothing
    // else can reach that origin.
    serve_player(run_in_loader(R"JS(
const grab = async (path) => {
  const response = await fetch(path, {cache: 'no-store'});
  const bytes = new Uint8Array(await response.arrayBuffer());
  let binary = '';
  for (const b of bytes)
    binary += String.fromCharCode(b);
  return {path, status: response.status, type: response.headers.get('Content-Type'),
          csp: response.headers.get('Content-Security-Policy'), base64: btoa(binary)};
};
(async () => {
  try {
    report({kind: 'assets', files: [await grab('/loader.html'), await grab('/main.js')]});
  } catch (e) {
    report({kind: 'assets', error: String(e)});
  }
})();)JS"));
    start_client();

    auto report = wait_for_kind("assets");
    ASSERT_TRUE(report) << "the loader window reported nothing";
    ASSERT_FALSE(report->body.contains("error")) << report->body["error"];

    struct Expected {
        const char* path;
        const char* media_type;
    };
    const Expected expected[] = {{"/loader.html", "text/html"}, {"/main.js", "text/javascript"}};
    const nlohmann::json& files = report->body["files"];
    ASSERT_EQ(files.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(expected[i].path);
        const nlohmann::json& file = files[i];
        auto stored = read_file(build_paths().asset_dir + expected[i].path);
        ASSERT_TRUE(stored.ok()) << stored.message();

        EXPECT_EQ(file["status"], 200);
        std::string type = file["type"].is_string() ? file["type"].get<std::string>() : "";
        EXPECT_EQ(type.substr(0, type.find(';')), expected[i].media_type) << type;
        EXPECT_TRUE(file["csp"].is_null()) << file["csp"];

        gsize size = 0;
        std::string base64 = file["base64"].get<std::string>();
        guchar* decoded = g_base64_decode(base64.c_str(), &size);
        std::string served(reinterpret_cast<const char*>(decoded), size);
        g_free(decoded);
        EXPECT_EQ(served.size(), stored.value().size());
        EXPECT_TRUE(served == stored.value()) << "the served bytes differ from the stored file";
    }
}

TEST_F(Startup, without_a_display_the_start_fails_with_status_101) {
    auto environment = client_environment(m_env);
    environment.erase("DISPLAY");
    environment.erase("WAYLAND_DISPLAY");
    start_client({}, environment);

    auto status = m_client->wait_for_exit(generous_deadline);
    ASSERT_TRUE(status) << "the client kept running without a display";
    EXPECT_TRUE(status->exited_with(101)) << status->describe();
    EXPECT_TRUE(std::regex_search(m_client->stderr_text(),
                                  std::regex("error while running application: \\S")))
        << m_client->stderr_text();
}

TEST_F(Startup, a_program_copied_away_from_its_bridge_extension_refuses_to_start) {
    // Beside a copy of the program there is neither the build tree's extension directory nor an
    // installation's, and pages without the extension would have no bridge at all.
    char dir_template[] = "/tmp/ritmo-copy-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    const std::string copy = dir + "/bin/ritmolenta";
    ASSERT_EQ(g_mkdir_with_parents((dir + "/bin").c_str(), 0700), 0);
    gchar* bytes = nullptr;
    gsize size = 0;
    ASSERT_TRUE(g_file_get_contents(build_paths().client.c_str(), &bytes, &size, nullptr));
    const bool written = g_file_set_contents(copy.c_str(), bytes, static_cast<gssize>(size), nullptr);
    g_free(bytes);
    ASSERT_TRUE(written);
    ASSERT_EQ(g_chmod(copy.c_str(), 0700), 0);

    auto client = ClientProcess::spawn(copy, {}, client_environment(m_env));
    ASSERT_TRUE(client.ok()) << client.message();
    auto status = client.value()->wait_for_exit(generous_deadline);
    ASSERT_TRUE(status) << "the copy kept running";
    EXPECT_TRUE(status->exited_with(101)) << status->describe();
    const std::string expected = "error while running application: the bridge's web process "
                                 "extension is missing: " + dir + "/lib/";
    EXPECT_NE(client.value()->stderr_text().find(expected), std::string::npos)
        << client.value()->stderr_text();
}

TEST_F(Startup, closing_the_last_window_ends_the_process_with_status_0) {
    // The player page closes the loader, says how that went, then closes its own window.
    serve_player(R"JS(
const close = (label) =>
  nativeBridge.call('window', 'change', label ? {label, change: 'close'} : {change: 'close'});
close('loader')
  .then(() => report({kind: 'closed', label: 'loader'}),
        (e) => report({kind: 'close-failed', label: 'loader', message: String(e)}))
  .then(() => close());
)JS");
    start_client();

    auto status = m_client->wait_for_exit(generous_deadline);
    ASSERT_TRUE(status) << "the client still runs after both windows were asked to close";
    EXPECT_TRUE(status->exited_with(0)) << status->describe();
    // The loader controller reloads the player page once more after its first check, so a later
    // document of the page may find the loader already closed by an earlier one; nothing else
    // may fail.
    for (const Report& r : reports_of("close-failed")) {
        EXPECT_EQ(r.body.value("message", ""), "webview not found: invalid label or it was closed")
            << r.body;
    }
}

} // namespace
} // namespace e2e
