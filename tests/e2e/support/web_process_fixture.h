// The fixture of the tests that follow the engine's web processes: a player page that can be
// told apart by its memory, and the processes of the client's tree.
#pragma once

#include "support/client_test.h"
#include "support/page_scripts.h"
#include "support/process_tree.h"
#include "support/settled_player.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace e2e {


// A player page that reports each of its documents and holds a large block of memory, so that
// its web process can be told from the others.
inline const std::string player_script = R"JS(
window.ballast = new Uint8Array(192 << 20).fill(7);
report({kind: 'player-doc', settled: playerSettled, origin: performance.timeOrigin});
)JS";

class SharedProcessRecovery : public ClientTest {
protected:
    std::vector<pid_t> web_processes() {
        return descendants_named(m_client->pid(), "WebKitWebProcess");
    }

    std::set<pid_t> web_process_set() {
        const auto pids = web_processes();
        return {pids.begin(), pids.end()};
    }

    // Waits for a web process outside `shared` that holds a page's ballast; 0 when none comes.
    pid_t wait_for_ballast_outside(const std::set<pid_t>& shared) {
        pid_t found = 0;
        poll_until(
            [&] {
                for (pid_t pid : web_processes())
                    if (!shared.count(pid) && status_kib(pid, "VmRSS").value_or(0) > 150 * 1024)
                        found = pid;
                return found != 0;
            },
            generous_deadline);
        return found;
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

} // namespace e2e
