// Pages of other sites in the player window, as the client's own loads meet them.
#include "support/client_test.h"
#include "support/settled_player.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>

namespace e2e {
namespace {

// Stops every load started in its document, over and over. The report goes first: a stop ends
// the page's own requests too.
constexpr const char* stopper = R"JS(
report({kind: 'stopping'}).then(() => {
  // Stops for 50 ms at a time, letting the loop of events run in between, so that the scripts
  // sent to the page do run, and every load they start meets a stop within a moment.
  setInterval(() => {
    const until = performance.now() + 50;
    while (performance.now() < until)
      window.stop();
  }, 0);
}, () => {});
)JS";

// Posts a form to an address, as a page's sign-in would.
constexpr const char* post_to = R"JS(
function postTo(address) {
  const form = document.createElement('form');
  form.method = 'POST';
  form.action = address;
  const field = document.createElement('input');
  field.name = 'from';
  field.value = location.href;
  form.appendChild(field);
  document.documentElement.appendChild(form);
  form.submit();
}
)JS";

// How the player's window comes to the stopping page, and so which views it has by then.
struct Route {
    const char* name;
    // The player, until the test says so, leaves at once with this script.
    const char* leave;
};

void PrintTo(const Route& route, std::ostream* out) { *out << route.name; }

class ForeignPage : public ClientTest, public testing::WithParamInterface<Route> {};

// The player's window is sent to a page of another site that stops every load started in its
// document. While the player is not ready the loader sends the window back to the player
// address at every check; that load is the client's own and wins, in the view the window left
// for that site (a plain navigation), or in a fresh view where the window kept none. The page is
// of another host of the service's own domain: no engine gives its navigations to the service a
// web process of their own, where its stop could not reach them.
TEST_P(ForeignPage, one_that_stops_every_load_does_not_keep_the_loader_from_the_player) {
    // Until the test says so, every document of the player leaves at once by the route's way;
    // after that, the player is ready.
    m_server->set_page(service_host(), "/webplayer/", {.body = stand_in_page(std::string(post_to) + R"JS(
const stopperAddress = 'https://sub.' + location.host + '/stopper/';
const back = untilControl('back').then(() => true);
Promise.race([back, new Promise((r) => setTimeout(() => r(false), 500))]).then((ready) => {
  if (!ready) {
)JS" + GetParam().leave + R"JS(
    return;
  }
  window.RitlenPlayer = {isInitialized: () => true};
  report({kind: 'player-back'});
});
)JS")});
    const std::string stopper_address = "https://sub." + service_host() + "/stopper/";
    m_server->set_page("sub." + service_host(), "/stopper/", {.body = stand_in_page(stopper)});
    // The third route's pages: a form posted back to the service in the other site's own view
    // makes the service's page there the window's newest, and the kept view goes.
    m_server->set_page("evil.example", "/bounce/",
                       {.body = stand_in_page(std::string(post_to) + "postTo('" +
                                              service_origin() + "/webplayer/posted');")});
    m_server->set_page(service_host(), "/webplayer/posted",
                       {.body = stand_in_page("location.replace('" + stopper_address + "');")});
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

const Route routes[] = {
    // The window leaves its shared view for one of its own and keeps the shared one.
    {"away_with_a_kept_view", "location.replace(stopperAddress);"},
    // A form posted to another site runs in the shared view: nothing is kept aside.
    {"posted_to_it_from_the_shared_view", "postTo(stopperAddress);"},
    // Away with a kept view, back to the service by a posted form, away again: the service's
    // page in the view of its own dropped the kept view.
    {"away_again_after_the_kept_view_went", "location.replace('https://evil.example/bounce/');"},
};

INSTANTIATE_TEST_SUITE_P(Away, ForeignPage, testing::ValuesIn(routes),
                         [](const testing::TestParamInfo<Route>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
} // namespace e2e
