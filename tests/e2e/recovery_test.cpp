// The player after it has been shown: a fault that strikes then must not leave the window on
// the engine's error page once the service is back.
#include "support/client_test.h"
#include "support/process_tree.h"
#include "support/settled_player.h"

#include <algorithm>
#include <csignal>

namespace e2e {
namespace {

class Recovery : public ClientTest {};

// The player's web process dies while the service is down, so the client's reload of the page
// fails. Once the service answers again the player page is loaded and running again, as it is
// at a start without a network.
TEST_F(Recovery, a_player_whose_web_process_dies_during_an_outage_comes_back_with_the_service) {
    serve_settled_player(R"JS(
report({kind: 'document', settled: playerSettled, at: performance.timeOrigin});
)JS");
    start_client();
    auto first = wait_for_kind("document", [](const Report& r) { return r.body["settled"] == true; });
    ASSERT_TRUE(first) << m_server->describe_traffic();
    ASSERT_TRUE(wait_for_shown_player());

    // The loader's web process starts first, the player's after it.
    auto web = descendants_named(m_client->pid(), "WebKitWebProcess");
    ASSERT_GE(web.size(), 2u);
    const pid_t player_process = *std::max_element(web.begin(), web.end());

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

} // namespace
} // namespace e2e
