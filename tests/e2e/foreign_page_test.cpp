// Pages of other sites in the player window, as the client's own loads meet them.
#include "support/client_test.h"
#include "support/settled_player.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace e2e {
namespace {

class ForeignPage : public ClientTest {};

// A page of another site that the player's window is sent to stops every load started in its
// document, over and over. While the player is not ready the loader sends the window back to
// the player address at every check; that load is the client's own and wins.
TEST_F(ForeignPage, one_that_stops_every_load_does_not_keep_the_loader_from_the_player) {
    // Until the test says so, every document of the player sends its window to the other site
    // at once; after that, the player is ready.
    m_server->set_page(service_host(), "/webplayer/", {.body = stand_in_page(R"JS(
const back = untilControl('back').then(() => true);
Promise.race([back, new Promise((r) => setTimeout(() => r(false), 500))]).then((ready) => {
  if (!ready) {
    location.replace('https://evil.example/stopper/');
    return;
  }
  window.RitlenPlayer = {isInitialized: () => true};
  report({kind: 'player-back'});
});
)JS")});
    // The report goes first: a stop ends the page's own requests too.
    m_server->set_page("evil.example", "/stopper/", {.body = stand_in_page(R"JS(
report({kind: 'stopping'}).then(() => {
  // Stops for 50 ms at a time, letting the loop of events run in between, so that the scripts
  // sent to the page do run, and every load they start meets a stop within a moment.
  setInterval(() => {
    const until = performance.now() + 50;
    while (performance.now() < until)
      window.stop();
  }, 0);
}, () => {});
)JS")});
    start_client();
    ASSERT_TRUE(wait_for_kind("stopping")) << m_server->describe_traffic();
    // The service answers as over a real uplink, not at once: a load started in the other
    // site's page is still waiting for its answer when the next stop comes.
    m_server->delay_answers(service_host(), std::chrono::milliseconds(300));
    send_control(*m_server, "back");

    EXPECT_TRUE(wait_for_kind("player-back"))
        << "the loader's load of the player never won over the other site's stop: "
        << screenshot("-stopped") << "\n"
        << m_server->describe_traffic();
    EXPECT_TRUE(wait_for_shown_player()) << screenshot("-not-shown");
}

} // namespace
} // namespace e2e
