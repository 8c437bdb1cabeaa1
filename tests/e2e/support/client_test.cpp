/*
 * Builds what each end-to-end test needs, gives it ways to wait, and takes it all down again.
 * SetUp fills the environment, the server, the X connection and the root event log in that order;
 * m_client stays null until a test calls start_client. Waits for windows and pop-ups run through
 * wait_until on the root event log, while waits for what a page did go to the server's reports.
 * TearDown first prints diagnostics while everything still exists, then looks for sanitizer
 * findings, and then ends the client and the server.
 */
#include "support/client_test.h"

#include "support/settled_player.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>

namespace e2e {

namespace {

// Keeps the end of a long text, counted in bytes: with a limit of 6000, a text of 6500 bytes loses
// its first 500 and comes back as 6005, the mark "[...]" included.
std::string tail(const std::string& text, size_t limit) {
    if (text.size() <= limit)
        return text;
    return "[...]" + text.substr(text.size() - limit);
}

} // namespace

void ClientTest::SetUp() {
    auto env = sandbox_env();
    // A failed ASSERT leaves only SetUp. GoogleTest then skips the test body but still runs
    // TearDown, which is why the code there checks each member before using it.
    ASSERT_TRUE(env.ok()) << env.message();
    m_env = env.value();

    auto server = StandInServer::start({m_env.cert_file, m_env.key_file});
    ASSERT_TRUE(server.ok()) << server.message();
    m_server = std::move(server).value();

    auto x = XConnection::open();
    ASSERT_TRUE(x.ok()) << x.message();
    m_x.emplace(std::move(x).value());

    // Watching starts before the client exists, so its first window's creation is seen.
    auto log = RootEventLog::start();
    ASSERT_TRUE(log.ok()) << log.message();
    m_root_events.emplace(std::move(log).value());
}

void ClientTest::TearDown() {
    // The picture has to come before the client is ended, while its windows can still be on
    // screen.
    bool keep = HasFailure() || std::getenv("RITMO_E2E_SCREENSHOTS") != nullptr;
    if (keep && m_x)
        std::cout << "screenshot: " << screenshot() << '\n';
    if (HasFailure()) {
        if (m_client) {
            // When running() is false, the exit status has already been stored, so the zero-length
            // wait returns it at once and the dereference has a value.
            std::cout << "client pid " << m_client->pid() << ", "
                      << (m_client->running() ? std::string("still running")
                                              : m_client->wait_for_exit({})->describe())
                      << "\nclient stderr:\n"
                      << tail(m_client->stderr_text(), 6000) << '\n';
            for (const WindowState& w : client_window_states())
                std::cout << "client window 0x" << std::hex << w.id << std::dec << " \"" << w.title
                          << "\" " << w.size.width << 'x' << w.size.height << '+' << w.x << '+'
                          << w.y << (w.mapped ? " mapped" : " unmapped") << '\n';
        }
        if (m_root_events)
            std::cout << m_root_events->describe();
        if (m_server)
            std::cout << m_server->describe_traffic();
    }
    // This comes after the diagnostics because it may end the client, which would turn "still
    // running" into an exit status and empty the window list.
    expect_no_sanitizer_report();
    m_client.reset();
    m_server.reset();
}

void ClientTest::expect_no_sanitizer_report() {
    // Only a sanitizer run gives the client options of its own (see scripts/sanitize.sh). Such
    // a client checks for leaks on its way out, also when ended by the SIGTERM below, whose
    // status no test reads; its report on stderr fails the test instead.
    if (!m_client || std::getenv("RITMO_CLIENT_ASAN_OPTIONS") == nullptr)
        return;
    // Besides ending the process, terminate() gives the output reader time to catch up, so a
    // report written during exit is in the text read next.
    m_client->terminate();
    const std::string text = m_client->stderr_text();
    for (const char* finding :
         {"ERROR: LeakSanitizer", "ERROR: AddressSanitizer", "runtime error:"}) {
        if (text.find(finding) != std::string::npos) {
            // The first finding is enough to fail the test; the printed tail shows others that
            // follow it.
            ADD_FAILURE() << "the client's sanitizer reported:\n" << tail(text, 20000);
            return;
        }
    }
}

void ClientTest::start_client(const std::vector<std::string>& args) {
    start_client(args, client_environment(m_env));
}

void ClientTest::start_client(const std::vector<std::string>& args,
                              const std::map<std::string, std::string>& environment) {
    auto client = ClientProcess::spawn(build_paths().client, args, environment);
    ASSERT_TRUE(client.ok()) << client.message();
    // In a test that starts a second client, the new one is already running when this assignment
    // destroys the earlier one and so ends its process group.
    m_client = std::move(client).value();
}

void ClientTest::serve_player(const std::string& script) {
    m_server->set_page(build_paths().service_host, "/webplayer/", {.body = player_page(script)});
}

void ClientTest::serve_settled_player(const std::string& script) {
    m_server->set_page(build_paths().service_host, "/webplayer/",
                       {.body = settled_player_page(script)});
}

std::vector<Report> ClientTest::reports_of(const std::string& kind) const {
    std::vector<Report> found;
    for (const Report& r : m_server->reports())
        if (report_kind(r) == kind)
            found.push_back(r);
    return found;
}

std::optional<Report> ClientTest::wait_for_kind(const std::string& kind,
                                                const std::function<bool(const Report&)>& also) {
    // The kind is compared first, so `also` sees only reports of that kind and may rely on their
    // form.
    return m_server->wait_for_report(
        [&](const Report& r) { return report_kind(r) == kind && (!also || also(r)); },
        generous_deadline);
}

void ClientTest::expect_no_page_errors() const {
    for (const Report& r : reports_of("page-error"))
        ADD_FAILURE() << "a page's script failed: " << r.body;
}

bool ClientTest::wait_until(const std::function<bool()>& done,
                            std::chrono::steady_clock::duration deadline) {
    // The events are ignored and serve as wake-ups only; `done` has to look up the present state
    // itself.
    return m_root_events->wait_for([&](const std::vector<RootEvent>&) { return done(); }, deadline);
}

std::vector<WindowState> ClientTest::client_window_states() {
    std::vector<WindowState> states;
    // Before start_client the list is empty, not an error, so a wait may begin with no client.
    if (!m_client || !m_x)
        return states;
    // A window can close between being listed and being queried; one that yields no state is left
    // out.
    for (XWindowId window : client_windows(*m_x, m_client->pid()))
        if (auto state = window_state(*m_x, window))
            states.push_back(*state);
    return states;
}

std::optional<WindowState>
ClientTest::wait_for_window(const std::function<bool(const WindowState&)>& matches,
                            std::chrono::steady_clock::duration deadline) {
    // Stays empty if the deadline passes, so the result of wait_until need not be checked. On
    // success it is the very state that matched, not a later reading.
    std::optional<WindowState> found;
    wait_until(
        [&] {
            for (const WindowState& state : client_window_states())
                if (matches(state)) {
                    found = state;
                    return true;
                }
            return false;
        },
        deadline);
    return found;
}

std::optional<WindowState> ClientTest::wait_for_shown_loader() {
    // The title alone is not enough, since a window that exists but is unmapped can carry it too.
    return wait_for_window([](const WindowState& w) { return is_loader(w) && w.mapped; });
}

std::optional<WindowState> ClientTest::wait_for_shown_player() {
    return wait_for_window([](const WindowState& w) { return is_player(w) && w.mapped; });
}

std::vector<WindowState> ClientTest::client_popup_states() {
    if (!m_client || !m_x)
        return {};
    return client_popups(*m_x, m_client->pid());
}

std::optional<WindowState>
ClientTest::wait_for_popup(const std::function<bool(const WindowState&)>& matches) {
    std::optional<WindowState> found;
    wait_until([&] {
        // The first match in the listed order wins, and an empty `matches` accepts whichever
        // pop-up comes first.
        for (const WindowState& popup : client_popup_states())
            if (!matches || matches(popup)) {
                found = popup;
                return true;
            }
        return false;
    });
    return found;
}

std::string ClientTest::screenshot(const std::string& suffix) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::filesystem::create_directories(build_paths().artifact_dir);
    // Parameterised tests are named "<prefix>/<suite>.<test>/<case>"; a slash would name a folder.
    std::string name = std::string(info->test_suite_name()) + "." + info->name() + suffix;
    // For example, suite "Menus/PlayerTest" with test "Opens/quit" and suffix "-after" becomes
    // "Menus-PlayerTest.Opens-quit-after.png".
    std::replace(name.begin(), name.end(), '/', '-');
    std::string path = build_paths().artifact_dir + "/" + name + ".png";
    ws::Status saved = save_screenshot(*m_x, path);
    // On failure the caller gets the error message in place of a path, so TearDown's output says
    // why there is no picture.
    return saved ? path : saved.message();
}

} // namespace e2e
