// The loader and the player run in one web process of the engine. These tests end that process
// from outside, as a crash or the kernel would, and look at what the user is left with.

#include "support/web_process_fixture.h"

#include <signal.h>

#include <chrono>
#include <thread>

namespace e2e {
namespace {

using namespace std::chrono_literals;

// than leave the user with an empty player window until the client is started again.
TEST_F(SharedProcessRecovery, player_returns_once_the_minute_of_its_reload_budget_has_passed) {
    serve_settled_player(player_script);
    start_client();
    ASSERT_TRUE(wait_for_settled_player(0));
    ASSERT_TRUE(wait_until([&] { return player_shown_loader_hidden(); }));

    double before = 0;
    for (int crash = 0; crash < 4; ++crash) {
        before = latest_player_origin();
        wait_for_ballast();
        const pid_t victim = player_process();
        ASSERT_GT(victim, 0);
        kill(victim, SIGKILL);
        if (crash < 3) {
            ASSERT_TRUE(wait_for_settled_player(before)) << "after crash " << crash + 1;
        }
    }
    // The reload budget is three a minute; once that minute has passed, the player must be
    // brought back (by the shell or by the loader's controller) and shown.
    EXPECT_TRUE(poll_until(
        [&] {
            for (const Report& r : reports_of("player-doc"))
                if (r.body.value("settled", false) && r.body.value("origin", 0.0) > before)
                    return true;
            return false;
        },
        100s))
        << "the player never came back after its fourth crash";
    EXPECT_TRUE(wait_until([&] { return player_shown_loader_hidden(); }));
}

// A page of another site in a window that the player makes, there at once or after a page of
// the service. The window made beside the loader leaves the loader's process for it, as the
// engine does not move a view to another process on its own.
struct ForeignPlace {
    const char* name;
    const char* player_script; // run once the loader controller is done with the player
};

class ForeignPageProcess : public SharedProcessRecovery,
                           public ::testing::WithParamInterface<ForeignPlace> {};

// Such a page is not the loader's: when its web process ends, the loader's page must stay as it
// was, its window hidden.
TEST_P(ForeignPageProcess, ending_its_process_leaves_the_loader_alone) {
    m_server->set_page("evil.example", "/", {.body = stand_in_page(R"JS(
window.ballast = new Uint8Array(192 << 20).fill(7);
report({kind: 'foreign-doc', origin: performance.timeOrigin});
)JS")});
    // A page of the service that sends its window on to the other site.
    m_server->set_page(service_host(), "/hop/",
                       {.body = stand_in_page("location.href = 'https://evil.example/';")});
    serve_settled_player(std::string("if (playerSettled) setTimeout(() => {") +
                         GetParam().player_script + "}, 300);");
    start_client();
    ASSERT_TRUE(wait_for_kind("foreign-doc"));
    ASSERT_TRUE(wait_until([&] { return player_shown_loader_hidden(); }));
    wait_for_ballast();
    const pid_t foreign = player_process();
    const double first = reports_of("foreign-doc").back().body.value("origin", 0.0);
    kill(foreign, SIGKILL);
    // The foreign page is brought back in its window by the shell.
    ASSERT_TRUE(wait_for_kind("foreign-doc", [first](const Report& r) {
        return r.body.value("origin", 0.0) > first;
    }));
    const bool loader_shown = poll_until(
        [&] {
            for (const WindowState& w : client_window_states())
                if (is_loader(w) && w.mapped)
                    return true;
            return false;
        },
        5s);
    EXPECT_FALSE(loader_shown)
        << "the loader's page started again: the foreign page's process was the loader's\n"
        << m_server->describe_traffic();
}

INSTANTIATE_TEST_SUITE_P(
    Places, ForeignPageProcess,
    ::testing::Values(
        ForeignPlace{"window_made_by_the_player",
                     "nativeBridge.window.create('extra', {url: 'https://evil.example/'});"},
        ForeignPlace{"window_sent_on_from_the_service",
                     "nativeBridge.window.create('extra', {url: serviceOrigin + '/hop/'});"}),
    case_name);

} // namespace
} // namespace e2e
