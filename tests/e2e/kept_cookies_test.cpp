// Which cookies of the service's domain the client keeps from one start to the next: those the
// service host is sent.
#include "support/client_test.h"
#include "support/settled_player.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace e2e {
namespace {

// The settled player sets a host-only cookie and one for the domain above its host, then holds
// a frame of a sub-domain of its host. Both report the cookies they find.
constexpr const char* cookie_player = R"JS(
if (playerSettled) {
  const found = document.cookie;
  const above = location.hostname.split('.').slice(1).join('.');
  document.cookie = 'player_host=1; max-age=86400; path=/; secure';
  document.cookie = 'player_above=1; max-age=86400; path=/; secure; domain=' + above;
  const frame = document.createElement('iframe');
  frame.src = 'https://sub.' + location.hostname + '/frame';
  document.documentElement.appendChild(frame);
  report({kind: 'player-cookies', cookies: found});
}
)JS";

// The sub-domain's frame sets a host-only cookie, one for its own domain and one for the
// service host's domain, which the service host is sent as well.
constexpr const char* cookie_frame = R"JS(
const found = document.cookie;
const service = location.hostname.split('.').slice(1).join('.');
const attributes = '; max-age=86400; path=/; secure; samesite=none';
document.cookie = 'sub_host=1' + attributes;
document.cookie = 'sub_domain=1' + attributes + '; domain=' + location.hostname;
document.cookie = 'sub_for_service=1' + attributes + '; domain=' + service;
report({kind: 'frame-cookies', cookies: found, now: document.cookie});
)JS";

// The names in a document.cookie text.
std::set<std::string> names(const nlohmann::json& cookies) {
    std::set<std::string> found;
    std::istringstream text(cookies.get<std::string>());
    for (std::string pair; std::getline(text, pair, ';');) {
        const auto start = pair.find_first_not_of(' ');
        if (start != std::string::npos)
            found.insert(pair.substr(start, pair.find('=') - start));
    }
    return found;
}

class KeptCookies : public ClientTest {
protected:
    // Runs the client until the player and its frame have reported for the `run`th time, then
    // ends it.
    void run_once(std::size_t run) {
        start_client();
        const bool reported = poll_until(
            [&] {
                return reports_of("player-cookies").size() >= run &&
                       reports_of("frame-cookies").size() >= run;
            },
            generous_deadline);
        ASSERT_TRUE(reported) << m_server->describe_traffic();
        // The engine writes cookies to its file within a moment.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        m_client.reset();
    }
};

TEST_F(KeptCookies, the_service_host_keeps_the_cookies_it_is_sent_and_a_sub_domain_loses_its_own) {
    serve_settled_player(cookie_player);
    m_server->set_page("sub." + service_host(), "/frame", {.body = stand_in_page(cookie_frame)});
    ASSERT_NO_FATAL_FAILURE(run_once(1));
    // Within the first run every cookie works as on the web.
    EXPECT_EQ(names(reports_of("frame-cookies").at(0).body["now"]),
              (std::set<std::string>{"player_above", "sub_host", "sub_domain", "sub_for_service"}));

    ASSERT_NO_FATAL_FAILURE(run_once(2));
    // The service host keeps its host-only cookie and the domain cookies it is sent, the one a
    // sub-domain set for it included: the engine does not record who set a cookie.
    EXPECT_EQ(names(reports_of("player-cookies").at(1).body["cookies"]),
              (std::set<std::string>{"player_host", "player_above", "sub_for_service"}));
    // The sub-domain's own cookies, which the service host is never sent, are gone.
    EXPECT_EQ(names(reports_of("frame-cookies").at(1).body["cookies"]),
              (std::set<std::string>{"player_above", "sub_for_service"}));
}

} // namespace
} // namespace e2e
