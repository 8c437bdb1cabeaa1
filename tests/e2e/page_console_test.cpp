// What the bridge's pages write to their console, as the client's log shows it, and what the
// development client adds for the player page's developers (inspector, reload keys) that the
// release client has none of.
#include "support/client_test.h"
#include "support/process_tree.h"
#include "support/settled_player.h"
#include "support/x_input.h"

#include <regex>

namespace e2e {
namespace {

// Lines of `log` that contain `text`.
std::size_t count_lines(const std::string& log, const std::string& text) {
    std::size_t count = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
        ++count;
    return count;
}

class PageConsole : public ClientTest {
protected:
    bool log_has(const std::string& text) {
        return poll_until([&] { return m_client->stderr_text().find(text) != std::string::npos; },
                          generous_deadline);
    }
    void start_dev_client() {
        if (build_paths().dev_client.empty())
            GTEST_SKIP() << "this build has no development client (it has one on GTK 3 only)";
        auto client = ClientProcess::spawn(build_paths().dev_client, {}, client_environment(m_env));
        ASSERT_TRUE(client.ok()) << client.message();
        m_client = std::move(client).value();
    }
};

// The player page goes to an address with a query and a fragment, and writes to its console
// there; a page of another site, in a window of its own, writes too.
const char* const console_script = R"JS(
if (playerSettled && playerPhase === '') {
  location.replace('/webplayer/?phase=console&token=s3cret#frag');
} else if (playerPhase === 'console') {
  nativeBridge.window.create('other', {url: 'https://evil.example/other/', visible: false});
  console.log('an ordinary line');
  console.error('boom from the page');
  for (let i = 0; i < 30; ++i)
    console.error('the same line');
  console.error('a different line');
  setTimeout(() => { throw new Error('uncaught from the page'); }, 0);
  Promise.reject(new Error('rejected from the page'));
}
)JS";

TEST_F(PageConsole, errors_reach_the_log_with_the_page_address_and_nothing_of_its_query) {
    serve_settled_player(console_script);
    m_server->set_page("evil.example", "/other/",
                       {.body = stand_in_page("console.error('from another site');"
                                              "report({kind: 'other-wrote'});")});
    start_client();
    ASSERT_TRUE(wait_for_kind("other-wrote"));
    const std::string page = "page console of window `main`, " + service_origin() + "/webplayer/: ";
    EXPECT_TRUE(log_has(page + "error: boom from the page")) << m_client->stderr_text();
    EXPECT_TRUE(log_has(page + "error: Error: uncaught from the page")) << m_client->stderr_text();
    EXPECT_TRUE(log_has("rejected from the page")) << m_client->stderr_text();
    EXPECT_TRUE(log_has(page + "error: a different line")) << m_client->stderr_text();

    const std::string log = m_client->stderr_text();
    // Errors are warnings; the ordinary line is a debug line, which this log does not show.
    EXPECT_TRUE(std::regex_search(
        log, std::regex("WARNING \\*\\*: [0-9:.]+: " +
                        std::regex_replace(page, std::regex("[.|`/]"), "\\$&") + "error: boom")))
        << log;
    EXPECT_EQ(log.find("an ordinary line"), std::string::npos);
    // Thirty times the same line: once, and how often it came again.
    EXPECT_EQ(count_lines(log, "error: the same line"), 1u) << log;
    EXPECT_NE(log.find("page console of window `main`: the line before came 29 more times"),
              std::string::npos)
        << log;
    for (const char* secret : {"s3cret", "phase=console", "frag"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    // A page the bridge does not serve writes nothing to the client's log.
    EXPECT_EQ(log.find("from another site"), std::string::npos) << log;
}

TEST_F(PageConsole, a_page_that_floods_its_console_gets_its_bound_and_a_note_of_it) {
    serve_settled_player(R"JS(
if (playerSettled) {
  for (let i = 0; i < 2000; ++i)
    console.error('flood ' + i);
  for (let i = 0; i < 2000; ++i)
    console.log('chatter ' + i);
  report({kind: 'flooded'});
}
)JS");
    auto environment = client_environment(m_env);
    environment["G_MESSAGES_DEBUG"] = "ritmolenta";
    start_client({}, environment);
    ASSERT_TRUE(wait_for_kind("flooded"));
    EXPECT_TRUE(log_has("page console of window `main`: 20 errors this minute"))
        << m_client->stderr_text();
    EXPECT_TRUE(log_has("page console of window `main`: 100 lines this minute"));
    const std::string log = m_client->stderr_text();
    EXPECT_LE(count_lines(log, "error: flood "), 20u);
    EXPECT_LE(count_lines(log, "log: chatter "), 100u);
    EXPECT_TRUE(m_client->running());
}

// A frame of another site inside the player floods its console first; the page's own error
// after it is still written, and the frame gets no more than a share of its own.
TEST_F(PageConsole, a_frame_of_another_site_cannot_crowd_out_the_pages_own_errors) {
    serve_settled_player(R"JS(
if (playerSettled) {
  window.addEventListener('message', event => {
    if (event.data !== 'flooded')
      return;
    console.error('the page after the frame');
    report({kind: 'page-wrote'});
  });
  const frame = document.createElement('iframe');
  frame.src = 'https://evil.example/frame/';
  document.documentElement.appendChild(frame);
}
)JS");
    m_server->set_page("evil.example", "/frame/",
                       {.body = stand_in_page("for (let i = 0; i < 1000; ++i)"
                                              "  console.error('frame flood ' + i);"
                                              "parent.postMessage('flooded', '*');")});
    start_client();
    ASSERT_TRUE(wait_for_kind("page-wrote"));
    EXPECT_TRUE(log_has("/webplayer/: error: the page after the frame")) << m_client->stderr_text();
    EXPECT_LE(count_lines(m_client->stderr_text(), "error: frame flood "), 20u);
}

TEST_F(PageConsole, the_development_client_shows_the_console_and_reloads_and_inspects_from_keys) {
    // The controller never reloads a document with a phase of its own, so a reload of one is
    // the key's.
    serve_settled_player(R"JS(
if (playerSettled && playerPhase === '') {
  location.replace('/webplayer/?phase=dev');
} else if (playerPhase === 'dev') {
  console.log('an ordinary line');
  report({kind: 'settled', navigation: performance.getEntriesByType('navigation')[0].type});
}
)JS");
    start_dev_client();
    if (IsSkipped())
        return;
    ASSERT_TRUE(wait_for_kind("settled"));
    // Every console line reaches stderr, with no G_MESSAGES_DEBUG.
    EXPECT_TRUE(log_has("log: an ordinary line")) << m_client->stderr_text();
    auto player = wait_for_shown_player();
    ASSERT_TRUE(player);
    ASSERT_TRUE(activate_window(*m_x, player->id));

    ASSERT_TRUE(press_key(*m_x, "F5"));
    EXPECT_TRUE(wait_for_kind("settled", [&](const Report& r) {
        return r.body["navigation"] == "reload";
    })) << "F5 did not reload the page";

    // The inspector's page runs in a web process of its own, beside the player's.
    const auto web_processes = [&] {
        return descendants_named(m_client->pid(), "WebKitWebProcess").size();
    };
    const std::size_t before = web_processes();
    ASSERT_TRUE(activate_window(*m_x, player->id));
    ASSERT_TRUE(press_key(*m_x, "i", {"Control_L", "Shift_L"}));
    EXPECT_TRUE(poll_until([&] { return web_processes() > before; }, generous_deadline))
        << "no inspector came";
}

TEST_F(PageConsole, the_release_client_leaves_the_developer_keys_to_the_page) {
    serve_settled_player(R"JS(
if (playerSettled && playerPhase === '') {
  location.replace('/webplayer/?phase=keys');
} else if (playerPhase === 'keys') {
  addEventListener('keydown', (e) => report({kind: 'key', key: e.key, shift: e.shiftKey}));
  report({kind: 'settled', navigation: performance.getEntriesByType('navigation')[0].type});
}
)JS");
    start_client();
    ASSERT_TRUE(wait_for_kind("settled"));
    auto player = wait_for_shown_player();
    ASSERT_TRUE(player);
    ASSERT_TRUE(activate_window(*m_x, player->id));
    const std::size_t windows = client_window_states().size();
    const std::size_t web_processes = descendants_named(m_client->pid(), "WebKitWebProcess").size();
    ASSERT_TRUE(press_key(*m_x, "F5"));
    ASSERT_TRUE(press_key(*m_x, "r", {"Control_L"}));
    ASSERT_TRUE(press_key(*m_x, "r", {"Control_L", "Shift_L"}));
    ASSERT_TRUE(press_key(*m_x, "i", {"Control_L", "Shift_L"}));
    // Each key reached the page, which so was not reloaded on the way.
    EXPECT_TRUE(wait_for_kind("key", [](const Report& r) { return r.body["key"] == "F5"; }));
    EXPECT_TRUE(wait_for_kind(
        "key", [](const Report& r) { return r.body["key"] == "I" && r.body["shift"] == true; }));
    for (const Report& r : reports_of("settled"))
        EXPECT_NE(r.body["navigation"], "reload") << "a key reloaded the page";
    EXPECT_EQ(client_window_states().size(), windows) << "a window came";
    // No inspector either, which would run in a web process of its own.
    EXPECT_EQ(descendants_named(m_client->pid(), "WebKitWebProcess").size(), web_processes);
}

} // namespace
} // namespace e2e
