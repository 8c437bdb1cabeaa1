// Which pages may use the bridge, and the program's two commands as pages meet them: answers,
// rejection texts and exit statuses, seen from the pages and from the parent process.
#include "support/client_test.h"
#include "support/page_scripts.h"

#include <algorithm>
#include <iostream>

namespace e2e {
namespace {

using Json = nlohmann::json;

// The pointer that ends every scope-missing text.
const std::string remote_access_pointer =
    ". Remote pages get bridge access only through the remote-domain access rules (see "
    "docs/bridge-api.md).";

// A page that tries each kind of call once and reports how each was answered, with the address
// it was shown at. The command runs a script in the loader window that reports from there.
std::string gate_probe_page() {
    return player_page(R"JS(
const settle = (p) => p.then((value) => ({ok: true, value: value === undefined ? null : value}),
                             (error) => ({ok: false, error: String(error)}));
const page = location.href;
(async () => {
  const results = {
    command: await settle(nativeBridge.invoke('evaluate_javascript', {windowLabel: 'loader',
        payload: `fetch('https://)JS" +
                       service_host() + R"JS(/report', {method: 'POST',
                   body: JSON.stringify({kind: 'ran-in-loader', from: ${JSON.stringify(page)}})});`})),
    module: await settle(nativeBridge.app.getName()),
    emit: await settle(nativeBridge.event.emit('gate-probe', 1)),
    clipboard: await settle(nativeBridge.clipboard.writeText('written by ' + page)),
    extension: await settle(nativeBridge.callExtension('anything', 'op', {})),
  };
  report({kind: 'gate', page, results});
})();
)JS");
}

enum class Verdict { through, address_form, window_form, both_form };

struct GateCase {
    const char* name;
    const char* window;  // the label of the window showing the page
    std::string address; // where the page is loaded from
    std::string shown;   // the address the page finds in location.href
    Verdict verdict;
};

void PrintTo(const GateCase& c, std::ostream* out) {
    *out << c.name;
}

std::string refusal(const GateCase& c) {
    switch (c.verdict) {
    case Verdict::through:
        return "";
    case Verdict::address_form:
        return "No bridge scope is defined for the URL `" + c.shown + "`" + remote_access_pointer;
    case Verdict::window_form:
        return "No bridge scope is defined for the window `" + std::string(c.window) + "`" +
               remote_access_pointer;
    case Verdict::both_form:
        return "No bridge scope is defined for the window `" + std::string(c.window) +
               "` and the URL `" + c.shown + "`" + remote_access_pointer;
    }
    return "";
}

class BridgeGate : public ClientTest, public ::testing::WithParamInterface<GateCase> {};

// The player page sends a window to the probe page: `main` by navigating itself there (the
// controller brings it back every 3 s, and it goes again), another window by creating it.
TEST_P(BridgeGate, judges_every_kind_of_call_by_the_page_address_and_window_label) {
    const GateCase& c = GetParam();
    std::string host = c.address.substr(c.address.find("://") + 3);
    host = host.substr(0, host.find('/'));
    for (char& ch : host)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    m_server->set_page(host, "/gate/", {.body = gate_probe_page()});
    const std::string go = std::string(c.window) == "main"
                               ? "location.replace(" + Json(c.address).dump() + ");"
                               : "nativeBridge.window.create(" + Json(c.window).dump() +
                                     ", {url: " + Json(c.address).dump() + ", visible: false});";
    serve_player(go);
    auto environment = client_environment(m_env);
    environment["G_MESSAGES_DEBUG"] = "ritmolenta";
    start_client({}, environment);

    auto gate = wait_for_kind("gate", [&](const Report& r) { return r.body["page"] == c.shown; });
    ASSERT_TRUE(gate) << "the probe page at " << c.shown << " reported nothing";
    const Json& results = gate->body["results"];
    // The debug log names the rule that refused the extension call: for an admitted page its
    // rule, which names no extension; for any other page the want of a rule.
    const std::string refused_line =
        "refused a call" + std::string(c.verdict == Verdict::through ? " to `anything`" : "");
    const std::string rule =
        c.verdict == Verdict::through
            ? "the bridge access rule that admits this page names no such extension"
            : "no bridge access rule admits this page in this window";
    EXPECT_TRUE(poll_until([&] {
        const std::string log = m_client->stderr_text();
        return log.find(refused_line) != std::string::npos && log.find(rule) != std::string::npos;
    }, generous_deadline)) << m_client->stderr_text();
    if (c.verdict == Verdict::through) {
        EXPECT_EQ(m_client->stderr_text().find("no bridge access rule admits"), std::string::npos);
    }

    if (c.verdict == Verdict::through) {
        EXPECT_EQ(results["command"], (Json{{"ok", true}, {"value", nullptr}}));
        EXPECT_EQ(results["module"], (Json{{"ok", true}, {"value", product_name}}));
        EXPECT_EQ(results["emit"], (Json{{"ok", true}, {"value", nullptr}}));
        EXPECT_EQ(results["clipboard"], (Json{{"ok", true}, {"value", nullptr}}));
        EXPECT_EQ(results["extension"],
                  (Json{{"ok", false}, {"error", "Not allowed by the scope"}}));
        EXPECT_TRUE(wait_for_kind("ran-in-loader", [&](const Report& r) {
            return r.body["from"] == c.shown;
        })) << "the script sent to the loader did not run there";
        return;
    }
    const Json refused = {{"ok", false}, {"error", refusal(c)}};
    for (const char* kind : {"command", "module", "emit", "clipboard", "extension"})
        EXPECT_EQ(results[kind], refused) << kind;
    for (const Report& r : reports_of("ran-in-loader"))
        EXPECT_NE(r.body["from"], c.shown) << "a refused command ran in the loader";
}

INSTANTIATE_TEST_SUITE_P(
    , BridgeGate,
    ::testing::Values(
        GateCase{"service_host_in_main", "main", "https://" + service_host() + "/gate/",
                 "https://" + service_host() + "/gate/", Verdict::through},
        // The rule names https: the service host over plain http is no page of the service.
        GateCase{"service_host_over_http_in_main", "main", "http://" + service_host() + "/gate/",
                 "http://" + service_host() + "/gate/", Verdict::address_form},
        GateCase{"service_host_in_capitals_in_main", "main",
                 "https://" +
                     [] {
                         std::string upper = service_host();
                         for (char& ch : upper)
                             ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                         return upper;
                     }() +
                     "/gate/",
                 "https://" + service_host() + "/gate/", Verdict::through},
        GateCase{"other_host_in_main", "main", "https://evil.example/gate/",
                 "https://evil.example/gate/", Verdict::address_form},
        GateCase{"sub_domain_in_main", "main", "https://sub." + service_host() + "/gate/",
                 "https://sub." + service_host() + "/gate/", Verdict::address_form},
        GateCase{"ip_address_in_main", "main", "https://127.0.0.1/gate/", "https://127.0.0.1/gate/",
                 Verdict::address_form},
        GateCase{"service_host_in_other_window", "other", "https://" + service_host() + "/gate/",
                 "https://" + service_host() + "/gate/", Verdict::window_form},
        GateCase{"other_host_in_other_window", "other", "https://evil.example/gate/",
                 "https://evil.example/gate/", Verdict::both_form}),
    case_name);

class BridgeGatePages : public ClientTest {};

TEST_F(BridgeGatePages, loader_page_calls_commands_modules_and_reaches_the_player_page) {
    serve_player(run_in_loader(R"JS(
const settle = (p) => p.then((value) => ({ok: true, value: value === undefined ? null : value}),
                             (error) => ({ok: false, error: String(error)}));
(async () => {
  report({kind: 'loader-calls', results: {
    command: await settle(nativeBridge.invoke('evaluate_javascript',
        {windowLabel: 'main', payload: "report({kind: 'ran-in-main', from: 'loader'})"})),
    module: await settle(nativeBridge.app.getName()),
    extension: await settle(nativeBridge.callExtension('anything', 'op', {})),
  }});
})();
)JS"));
    start_client();

    auto calls = wait_for_kind("loader-calls");
    ASSERT_TRUE(calls) << "the loader page reported nothing";
    const Json& results = calls->body["results"];
    EXPECT_EQ(results["command"], (Json{{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(results["module"], (Json{{"ok", true}, {"value", product_name}}));
    EXPECT_TRUE(wait_for_kind("ran-in-main")) << "the loader's script did not run in main";
    // The gate lets the shell's own pages call extensions; none is registered, so the call is
    // refused past the gate, with another text than the gate's.
    ASSERT_EQ(results["extension"]["ok"], false) << results["extension"];
    const std::string text = results["extension"]["error"];
    EXPECT_NE(text, "Not allowed by the scope");
    EXPECT_EQ(text.find("No bridge scope"), std::string::npos) << text;
}

TEST_F(BridgeGatePages, cross_origin_frame_in_the_player_page_cannot_use_any_bridge) {
    // The frame tries its own bridge, the top page's, the top document's bridge events (with a
    // call that would end the process with status 3) and WebKit's message handler directly.
    m_server->set_page("evil.example", "/frame/", {.body = player_page(R"JS(
const attempt = (f) => {
  try {
    return {threw: false, type: typeof f()};
  } catch (e) {
    return {threw: true, name: e.name};
  }
};
const call = JSON.stringify({kind: 'command', name: 'exit_application', args: {exitCode: 3}});
const own = typeof window.nativeBridge;
const found = {
  own,
  native: typeof window.__wsNative,
  top: attempt(() => top.nativeBridge),
  topNative: attempt(() => top.__wsNative.post(call, () => {})),
};
if (own === 'undefined') {
  report({kind: 'frame', found});
} else {
  nativeBridge.app.getName().then((v) => ({ok: true, value: v}), (e) => ({ok: false, error: String(e)}))
      .then((ownCall) => report({kind: 'frame', found, ownCall}));
}
)JS")});
    serve_player(R"JS(
document.addEventListener('DOMContentLoaded', () => {
  const frame = document.createElement('iframe');
  frame.src = 'https://evil.example/frame/';
  document.body.appendChild(frame);
});
)JS");
    start_client();

    auto frame = wait_for_kind("frame");
    ASSERT_TRUE(frame) << "the frame reported nothing";
    const Json& found = frame->body["found"];
    EXPECT_EQ(found["native"], "undefined") << "the frame can post to the native side itself";
    EXPECT_EQ(found["top"]["threw"], true) << found;
    EXPECT_EQ(found["topNative"]["threw"], true) << found;
    if (found["own"] != "undefined") {
        EXPECT_EQ(frame->body["ownCall"]["ok"], false) << frame->body;
    }
    // A call through the top document would have ended the process by now: the frame's report
    // came after its attempts, and the player page still answers.
    // The controller's next reload brings the new page.
    serve_player(
        "nativeBridge.app.getName().then((name) => report({kind: 'still-answering', name}));");
    EXPECT_TRUE(wait_for_kind("still-answering"));
    EXPECT_TRUE(m_client->running());
}

// --- exit_application -------------------------------------------------------------------------

struct ExitCase {
    const char* name;
    const char* caller; // the window whose page calls
    const char* args;   // the argument object as a script expression; empty: none at all
    int status;         // what the parent process sees
};

void PrintTo(const ExitCase& c, std::ostream* out) {
    *out << c.name;
}

class ExitApplication : public ClientTest, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(ExitApplication, ends_the_process_with_the_low_eight_bits_of_the_code) {
    const ExitCase& c = GetParam();
    const std::string exit_call = std::string("nativeBridge.invoke('exit_application'") +
                                  (*c.args ? std::string(", ") + c.args : "") + ");";
    serve_player(std::string(c.caller) == "loader" ? run_in_loader(exit_call) : exit_call);
    start_client();

    auto status = m_client->wait_for_exit(generous_deadline);
    ASSERT_TRUE(status) << "the client still runs";
    EXPECT_TRUE(status->exited_with(c.status)) << status->describe();
}

INSTANTIATE_TEST_SUITE_P(
    , ExitApplication,
    ::testing::Values(ExitCase{"no_arguments_from_loader", "loader", "", 0},
                      ExitCase{"null_code_from_player", "main", "{exitCode: null}", 0},
                      ExitCase{"code_7_from_loader", "loader", "{exitCode: 7}", 7},
                      ExitCase{"code_minus_1_from_player", "main", "{exitCode: -1}", 255},
                      ExitCase{"code_minus_2_from_loader", "loader", "{exitCode: -2}", 254}),
    case_name);

// --- Rejections as they reach a page ----------------------------------------------------------

struct CommandCase {
    const char* name; // the command name as sent
    const char* args; // the argument value, as a script expression
    enum class Answer { null, exactly, starts_with } answer;
    std::string text; // the rejection, or its fixed beginning
};

std::string invalid_args(const std::string& key, const std::string& command) {
    return "invalid args `" + key + "` for command `" + command + "`: ";
}

std::string missing_key(const std::string& key, const std::string& command) {
    return invalid_args(key, command) + "command " + command + " missing required key " + key;
}

using A = CommandCase::Answer;
const CommandCase command_cases[] = {
    {"exit_application ", "{}", A::exactly, "command exit_application  not found"},
    {"Exit_application", "{}", A::exactly, "command Exit_application not found"},
    {"evaluate_javascript", "{}", A::exactly, missing_key("windowLabel", "evaluate_javascript")},
    // Arguments that are not an object have no keys at all.
    {"evaluate_javascript", "5", A::exactly, missing_key("windowLabel", "evaluate_javascript")},
    {"evaluate_javascript", "{windowLabel: 'loader'}", A::exactly,
     missing_key("payload", "evaluate_javascript")},
    {"evaluate_javascript", "{windowLabel: null, payload: ''}", A::starts_with,
     invalid_args("windowLabel", "evaluate_javascript")},
    {"evaluate_javascript", "{windowLabel: 7, payload: ''}", A::starts_with,
     invalid_args("windowLabel", "evaluate_javascript")},
    // A label that differs only in case names no window, and nothing runs anywhere.
    {"evaluate_javascript",
     "{windowLabel: 'Main', payload: 'window.ranScripts.push(\"Main DOC\")'}", A::exactly,
     "no window labeled \"Main\" found"},
    {"exit_application", "{exitCode: '7'}", A::starts_with,
     invalid_args("exitCode", "exit_application")},
    {"exit_application", "{exitCode: 7.5}", A::starts_with,
     invalid_args("exitCode", "exit_application")},
    {"exit_application", "{exitCode: 2147483648}", A::starts_with,
     invalid_args("exitCode", "exit_application")},
    {"exit_application", "{exitCode: true}", A::starts_with,
     invalid_args("exitCode", "exit_application")},
    // After all that the process still runs and answers; scripts run unchanged, whatever
    // they do.
    {"evaluate_javascript", "{windowLabel: 'main', payload: ''}", A::null, ""},
    {"evaluate_javascript", "{windowLabel: 'main', payload: 'throw new Error(\"on purpose\")'}",
     A::null, ""},
    {"evaluate_javascript",
     "{windowLabel: 'main', payload: 'window.ranScripts.push(\"main DOC\")'}", A::null, ""},
};

class CommandRejections : public ClientTest {};

TEST_F(CommandRejections, reach_the_page_with_their_texts_and_change_nothing) {
    std::string calls = "[\n";
    for (const CommandCase& c : command_cases)
        calls += "  [" + Json(c.name).dump() + ", " + c.args + "],\n";
    calls += "]";
    serve_player(R"JS(
// The window's next document may run scripts that this one sent, so each names its sender.
window.ranScripts = [];
const document_id = String(Math.random());
(async () => {
  const results = [];
  for (const [name, args] of )JS" +
                 calls + R"JS() {
    if (args && typeof args.payload === 'string')
      args.payload = args.payload.replace('DOC', document_id);
    results.push(await nativeBridge.invoke(name, args).then(
        (value) => ({ok: true, value: value === undefined ? null : value}),
        (error) => ({ok: false, error: typeof error === 'string' ? error : 'not a string: ' + String(error)})));
  }
  report({kind: 'commands', document_id, results});
  // The scripts handed to this window have run by the time this one does. It may land in the
  // window's next document instead, so it names its sender as well as where it ran.
  nativeBridge.invoke('evaluate_javascript', {windowLabel: 'main',
      payload: 'report({kind: "ran", sender: ' + JSON.stringify(document_id) +
               ', document_id, ran: window.ranScripts})'});
})();
)JS");
    start_client();

    // The controller reloads the page every few seconds, so the document judged is the first
    // whose last script ran in the document itself.
    auto ran = wait_for_kind("ran", [](const Report& r) {
        return r.body.contains("sender") && r.body["document_id"] == r.body["sender"];
    });
    ASSERT_TRUE(ran) << "no page's last script ran in its own document";
    const std::string id = ran->body["document_id"];
    auto answered = wait_for_kind("commands", [&](const Report& r) {
        return r.body["document_id"] == id;
    });
    ASSERT_TRUE(answered) << "the page reported nothing";
    const Json& results = answered->body["results"];
    ASSERT_EQ(results.size(), std::size(command_cases));
    for (size_t i = 0; i < std::size(command_cases); ++i) {
        const CommandCase& c = command_cases[i];
        const Json& got = results[i];
        SCOPED_TRACE(std::string(c.name) + " " + c.args);
        switch (c.answer) {
        case A::null:
            EXPECT_EQ(got, (Json{{"ok", true}, {"value", nullptr}}));
            break;
        case A::exactly:
            EXPECT_EQ(got, (Json{{"ok", false}, {"error", c.text}}));
            break;
        case A::starts_with: {
            ASSERT_EQ(got["ok"], false) << got;
            const std::string text = got["error"];
            EXPECT_EQ(text.rfind(c.text, 0), 0u) << text;
            EXPECT_GT(text.size(), c.text.size()) << "no reason given";
            EXPECT_EQ(text.find("missing required key"), std::string::npos) << text;
            break;
        }
        }
    }

    const Json& scripts = ran->body["ran"];
    EXPECT_EQ(std::count(scripts.begin(), scripts.end(), Json("main " + id)), 1) << scripts;
    for (const Json& script : scripts)
        EXPECT_NE(script.get<std::string>().rfind("Main ", 0), 0u) << "ran under a wrong label";
    EXPECT_TRUE(m_client->running());
}

} // namespace
} // namespace e2e
