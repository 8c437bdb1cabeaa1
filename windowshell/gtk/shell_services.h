// What a backend's shell does the same way on either toolkit: where the bridge's web process
// extension lives, the answer to an asset request, the refusal of downloads, and the main loop's
// tasks and timers.
#pragma once

#include "core/asset_serving.h"
#include "core/session.h"
#include "gtk/engine_api.h"
#include "windowshell/result.h"

#include <chrono>
#include <functional>
#include <set>
#include <string>

namespace ws::gtk {

// Where our web process extension lives: beside the program in the build tree it was built in,
// otherwise where an installation puts it relative to the program.
Result<std::string> web_extensions_directory();

// Finishes an asset request of the engine's with the session's answer.
void answer_asset_request(WebKitURISchemeRequest* request, core::AssetResponse answer);

// The "download-started" handler: logs the download's address and cancels it.
void cancel_download(GObject* source, WebKitDownload* download, gpointer);

// The main loop's side of the session's clock: tasks posted from any thread, and timers.
class MainLoopClock {
public:
    using TimerId = core::SessionBackend::TimerId;
    MainLoopClock() = default;
    MainLoopClock(const MainLoopClock&) = delete;
    MainLoopClock& operator=(const MainLoopClock&) = delete;

    static void post(std::function<void()> task);
    static std::chrono::milliseconds now();
    TimerId start(std::chrono::milliseconds delay, std::function<void()> fire);
    void cancel(TimerId timer);

private:
    std::set<TimerId> m_timers; // the timers that have neither fired nor been cancelled
};

} // namespace ws::gtk
