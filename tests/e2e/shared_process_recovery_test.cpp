// The loader and the player run in one web process of the engine. These tests end that process
// from outside, as a crash or the kernel would, and look at what the user is left with.

#include "support/client_test.h"
#include "support/page_scripts.h"
#include "support/process_tree.h"
#include "support/settled_player.h"

#include <signal.h>

#include <chrono>
#include <thread>

namespace e2e {
namespace {

using namespace std::chrono_literals;

// A player page that reports each of its documents and holds a large block of memory, so that
// its web process can be told from the others.
const std::string player_script = R"JS(
window.ballast = new Uint8Array(192 << 20).fill(7);
report({kind: 'player-doc', settled: playerSettled, origin: performance.timeOrigin});
)JS";

class SharedProcessRecovery : public ClientTest {
protected:
    std::vector<pid_t> web_processes() {
        return descendants_named(m_client->pid(), "WebKitWebProcess");
    }

    // The web process that holds the player's ballast: the one with the largest resident set.
    pid_t player_process() {
        pid_t best = 0;
        long best_kib = -1;
        for (pid_t pid : web_processes()) {
            const long kib = status_kib(pid, "VmRSS").value_or(0);
            if (kib > best_kib) {
                best = pid;
                best_kib = kib;
            }
        }
        return best;
    }

    // Waits for a settled player document that began after `after`.
    std::optional<Report> wait_for_settled_player(double after) {
        return wait_for_kind("player-doc", [after](const Report& r) {
            return r.body.value("settled", false) && r.body.value("origin", 0.0) > after;
        });
    }

    double latest_player_origin() {
        double latest = 0;
        for (const Report& r : reports_of("player-doc"))
            latest = std::max(latest, r.body.value("origin", 0.0));
        return latest;
    }

    bool player_shown_loader_hidden() {
        bool player = false, loader_hidden = true;
        for (const WindowState& w : client_window_states()) {
            if (is_player(w) && w.mapped)
                player = true;
            if (is_loader(w) && w.mapped)
                loader_hidden = false;
        }
        return player && loader_hidden;
    }

    // Waits until the player's process has grown its ballast, so that it can be told apart.
    void wait_for_ballast() {
        ASSERT_TRUE(poll_until(
            [&] { return status_kib(player_process(), "VmRSS").value_or(0) > 150 * 1024; },
            generous_deadline));
    }
};

// A player whose web process ends four times in a minute (each time once its page is back) gets
// no fourth reload at once; the log says none comes "before a minute has passed". Once that
// minute is over and the crashes have stopped, the player must come back and be shown, rather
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
// the service. (A page that `main` itself is sent to stays in the shared process: the engine
// keeps a related view's process across that navigation; the threat model says what follows.)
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
