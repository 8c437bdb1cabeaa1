// What a backend's shell does the same way on either toolkit: its start as the session's only
// client and its end, the engine context's asset scheme and cache, where the bridge's web
// process extension lives, the answer to an asset request, the refusal of downloads, and the
// main loop's tasks and timers.
#pragma once

#include "core/asset_serving.h"
#include "core/session.h"
#include "gtk/engine_api.h"
#include "gtk/gtk_single_instance.h"
#include "windowshell/start_record.h"
#include "windowshell/result.h"

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>

namespace ws::gtk {

// Ends the process with `code`, after the leak check of a build that has one. Every way out of
// a shell ends here, so the shell is never destroyed while other threads or GTK callbacks may
// still use it.
[[noreturn]] void end_process(int code);

// What a shell does before it opens the display: the log goes to stderr, the client is named to
// the desktop, and the session is claimed for this client. A later launch hands over to the
// running client and ends here. Null where the check for a running client could not be made
// (the client starts without it, and says so).
std::unique_ptr<SingleInstance> start_as_the_only_client(const StartRecord& record);

// Gives the engine's context the client's own pages (the asset scheme, secure and open to
// CORS), answered by `on_asset_request` with `shell`, and the engine's disk cache.
void serve_client_pages(WebKitWebContext* context, WebKitURISchemeRequestCallback on_asset_request,
                        gpointer shell);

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
    // Inside a task that post() queued: runs `work` on the main thread as soon as the task has
    // ended, and returns true. Elsewhere returns false and does nothing.
    static bool after_posted_task(std::function<void()> work);
    static std::chrono::milliseconds now();
    TimerId start(std::chrono::milliseconds delay, std::function<void()> fire);
    void cancel(TimerId timer);

private:
    std::set<TimerId> m_timers; // the timers that have neither fired nor been cancelled
};

} // namespace ws::gtk
