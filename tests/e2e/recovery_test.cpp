// The player after it has been shown: a fault that strikes then must not leave the window on
// the engine's error page once the service is back.
#include "support/client_test.h"
#include "support/process_tree.h"
#include "support/settled_player.h"

#include <csignal>

namespace e2e {
namespace {

class Recovery : public ClientTest {};

// The player's web process dies while the service is down, so the client's reload of the page
// fails. Once the service answers again the player page is loaded and running again, as it is
// at a start without a network.
TEST_F(Recovery, a_player_whose_web_process_dies_during_an_outage_comes_back_with_the_service) {
    RITMO_SKIP_ON_GTK4("WebKitGTK 6.0 gives every cross-site navigation a web process of its own, "
                       "so the loader and the player never share one");
    serve_settled_player(R"JS(
report({kind: 'document', settled: playerSettled, at: performance.timeOrigin});
)JS");
    start_client();
    auto first = wait_for_kind("document", [](const Report& r) { return r.body["settled"] == true; });
    ASSERT_TRUE(first) << m_server->describe_traffic();
    ASSERT_TRUE(wait_for_shown_player());

    // The player's page shares the loader's web process.
    auto web = descendants_named(m_client->pid(), "WebKitWebProcess");
    ASSERT_EQ(web.size(), 1u) << "the loader and the player do not share one web process";
    const pid_t player_process = web.front();

    m_server->set_down(true);
    ASSERT_EQ(::kill(player_process, SIGKILL), 0);
    const std::string failed_load = "loading " + service_origin() + "/webplayer/ failed";
    ASSERT_TRUE(poll_until(
        [&] { return m_client->stderr_text().find(failed_load) != std::string::npos; },
        generous_deadline))
        << m_client->stderr_text();

    m_server->set_down(false);
    auto again = wait_for_kind("document", [&](const Report& r) {
        return r.body["at"].get<double>() > first->body["at"].get<double>();
    });
    EXPECT_TRUE(again) << "the player window stays on the engine's error page: "
                       << screenshot("-after-outage") << "\n"
                       << m_server->describe_traffic();
}

// The loader's page and the player's share one web process. When it ends, both windows lose
// their pages at once: both are loaded again, and the loader's controller, started afresh, finds
// the player ready and gives way to it as at a start.
TEST_F(Recovery, a_shared_web_process_that_ends_brings_both_pages_back_and_the_player_is_shown_again) {
    RITMO_SKIP_ON_GTK4("WebKitGTK 6.0 gives every cross-site navigation a web process of its own, "
                       "so the loader and the player never share one");
    serve_settled_player(R"JS(
inLoader(`report({kind: 'loader', at: performance.timeOrigin});`).then(
    () => report({kind: 'document', settled: playerSettled, at: performance.timeOrigin}),
    (e) => report({kind: 'document', settled: playerSettled, at: performance.timeOrigin,
                   error: String(e)}));
)JS");
    start_client();
    auto first = wait_for_kind("document", [](const Report& r) { return r.body["settled"] == true; });
    ASSERT_TRUE(first) << m_server->describe_traffic();
    ASSERT_TRUE(wait_for_shown_player());
    const double loader_before = reports_of("loader").back().body["at"].get<double>();

    auto web = descendants_named(m_client->pid(), "WebKitWebProcess");
    ASSERT_EQ(web.size(), 1u) << "the loader and the player do not share one web process";
    ASSERT_EQ(::kill(web.front(), SIGKILL), 0);

    auto loader_again = wait_for_kind("loader", [&](const Report& r) {
        return r.body["at"].get<double>() > loader_before;
    });
    ASSERT_TRUE(loader_again) << "the loader page was not loaded again";
    // The new controller's first check reloads the player, so a player document begins after
    // the loader's new one.
    const double loader_after = loader_again->body["at"].get<double>();
    auto player_again = wait_for_kind("document", [&](const Report& r) {
        return r.body["at"].get<double>() > loader_after && !r.body.contains("error");
    });
    EXPECT_TRUE(player_again) << "the loader's controller did not load the player again";
    auto shown = [&] {
        bool player = false, loader = false;
        for (const WindowState& w : client_window_states()) {
            player = player || (is_player(w) && w.mapped);
            loader = loader || (is_loader(w) && w.mapped);
        }
        return player && !loader;
    };
    EXPECT_TRUE(wait_until(shown)) << "the loader's controller did not give way to the player: "
                                   << screenshot("-after-end");
    EXPECT_TRUE(m_client->running());
    expect_no_page_errors();
}

} // namespace
} // namespace e2e
