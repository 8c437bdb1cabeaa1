// The rules of one running client, told by a toolkit backend what happened to its windows.
#pragma once

#include "core/access_gate.h"
#include "core/asset_serving.h"
#include "core/bridge_router.h"
#include "core/document_registry.h"
#include "core/event_bus.h"
#include "core/module_dispatch.h"
#include "core/page_console.h"
#include "core/platform.h"
#include "core/window_views.h"
#include "windowshell/builder.h"
#include "windowshell/command.h"
#include "windowshell/start_record.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ws::core {

// The client's own pages are served under this scheme and origin; the backend registers the
// scheme with its engine and hands its requests to Session::serve_asset.
inline constexpr const char* asset_scheme = "wsasset";
inline constexpr const char* asset_host = "localhost";
inline constexpr const char* asset_origin = "wsasset://localhost";

// A page that keeps ending its web process is brought back at most this often.
inline constexpr std::size_t crash_reloads_per_minute = 3;
inline constexpr std::chrono::minutes crash_budget_span{1};
// A window whose page could not be brought back after its web process ended loads its address
// again, until it commits, closes or is sent elsewhere: first after this long, then after twice
// the wait before, up to the budget's span. A service that is down for an hour is asked some 60
// times, not 1,200.
inline constexpr std::chrono::milliseconds crash_retry_interval{3000};
// The wait before the window's next load of its address, after `retries` loads that failed.
inline std::chrono::milliseconds crash_retry_delay(unsigned retries) {
    const auto longest = std::chrono::duration_cast<std::chrono::milliseconds>(crash_budget_span);
    auto delay = crash_retry_interval;
    for (unsigned i = 0; i < retries && delay < longest; ++i)
        delay *= 2;
    return std::min(delay, longest);
}
// A web process that the engine has reported unresponsive for this long is ended, and its pages
// are brought back as after a crash. The engine reports a process that has not answered for
// about 3 s; a page busy for a moment (a large script, a slow layout) answers again well within
// the next 3, while a hung one (a stuck main thread keeps timers, scripts and reloads from ever
// running) would stay silent until someone restarts the client.
inline constexpr std::chrono::milliseconds unresponsive_limit{3000};
// The backend reports a web process unresponsive when the engine says so, or when its own check
// of the page's main thread has had no answer this long; the engine waits as long on its own.
inline constexpr std::chrono::milliseconds unanswered_check{3000};
// A first load that has had no response this long counts as stalled, and is stopped and asked
// for again by the next script sent to its window. A shop's uplink (a busy proxy, a mobile
// modem, a saturated line) can take several seconds to answer a load that is well on its way,
// and stopping that load only makes it start over: the wait is far longer than any working
// uplink takes to answer, and doubles with each restart of the same first load, so that a
// service slower than the wait is still answered in the end. A hung request (a proxy that
// swallowed it) is asked for again once the wait has passed.
inline constexpr std::chrono::milliseconds first_load_stall{15000};
inline constexpr std::chrono::milliseconds first_load_stall_max{120000};

// The memory a web process may hold before the engine ends it, and its pages come back as after
// a crash: a quarter of the machine's memory, at least 512 MiB and at most 1 GiB. The player's
// process holds about 100 MiB of its own, so only a page that grows without end reaches it; a
// player that keeps every segment it has played grows by up to 300 MiB an hour and would
// otherwise take the machine into swap within a shop's day, with the sound breaking up long
// before anything ends it.
std::uint64_t web_process_memory_limit_mib(std::uint64_t machine_mib);

// True for addresses of local files, which no window may load.
bool is_local_file(std::string_view address);
// The address a window description asks for: its own, or a page of the client's own origin.
std::string resolve_window_address(const WindowAddress& address);
// How a navigation came about: asked for directly, or as a server's redirect of another.
enum class NavigationKind { direct, redirect };

// How a load that did not commit ended.
enum class LoadEnd {
    failed,   // the engine gave up on it
    replaced, // another load took its place
};

// What the session needs from a toolkit backend besides the Platform's calls. The session
// judges every Platform call before it reaches the backend: window calls come only for windows
// it knows to be alive, create_window only for a description it accepted (the backend makes the
// window and its view beside Session::process_to_join()'s, and loads nothing; the session asks
// for every load), evaluate_script runs the script in the committed document at once, and
// deliver_event only for the document bound in its window. The session never asks for a verb
// from inside a report about the view the verb would end. All on the main thread.
class SessionBackend : public Platform {
public:
    using TimerId = std::uint64_t;

    // Starts loading the address in the window's view.
    virtual void load(std::string_view label, const std::string& address) = 0;
    // Brings the window's page back after its web process ended: reloads the document its view
    // committed, or loads `instead` where given (a view that committed nothing has none).
    virtual void reload(std::string_view label, const std::optional<std::string>& instead) = 0;
    // Stops the load under way in the window's view.
    virtual void stop_loading(std::string_view label) = 0;
    // Puts a new view in the window, in a web process of its own, and loads the address there;
    // the old view is kept, out of the window, emptied to about:blank, its navigations
    // still judged (may_navigate_kept_view) and the end of its process reported.
    virtual void open_own_view(std::string_view label, const std::string& address) = 0;
    // Puts the kept view back in the window, ends the view it replaces, and loads the address
    // there in place of the empty page it was kept on, in its history too.
    virtual void return_to_kept_view(std::string_view label, const std::string& address) = 0;
    // Ends the window's kept view.
    virtual void drop_kept_view(std::string_view label) = 0;
    // Puts a new view in the window, beside the view of the window `peer` in its web process (in
    // a process of its own without one), ends the view it replaces, and loads the address there.
    // The window has no kept view.
    virtual void open_fresh_view(std::string_view label, const std::string& address,
                                 const std::optional<std::string>& peer) = 0;
    // Ends the web process of the window's page; the backend then reports page_crashed for every
    // window whose page it held, as for any other end.
    virtual void end_web_process(std::string_view label) = 0;
    // The last window has gone; the backend ends its main loop.
    virtual void quit() = 0;
    // Monotonic time; only differences are used.
    virtual std::chrono::milliseconds now() const = 0;
    // Runs `fire` once on the main loop after `delay`, unless cancelled first; never 0.
    virtual TimerId start_timer(std::chrono::milliseconds delay, std::function<void()> fire) = 0;
    // Cancels a timer that has not fired; one that has fired or was cancelled is ignored.
    virtual void cancel_timer(TimerId timer) = 0;
    // The level of the pages' console lines other than errors: debug, or info where the build
    // is one for the player page's developers.
    virtual LogLevel page_console_detail() const { return LogLevel::debug; }
    // Takes down the questions shown over the window without their answers, which the session
    // has given already.
    virtual void close_questions(std::string_view label) = 0;
};

// Owns the gate, the document registry, the event bus, the module dispatcher and
// the bridge router of one client, and decides what becomes of each window's documents and
// loads. The backend turns its toolkit's signals into the calls below and carries out what the
// session asks of it. Main thread only, unless a method says otherwise.
class Session final : public Platform, public CommandHost {
public:
    // One call's answer as it goes to its page: its JSON text and the byte strings it carries
    // (see answer_text). Both are the route's to keep: a large one is handed on, not copied.
    struct PageAnswer {
        std::string text;
        std::vector<AnswerBytes> bytes;
    };
    // Where one call's answer goes, on the main thread, while its document is still shown.
    using AnswerRoute = std::function<void(PageAnswer answer)>;

    // `record` and `backend` outlive the session.
    Session(const StartRecord& record, CommandTable commands, SessionBackend& backend);
    ~Session() override;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Opens the windows the configuration names, in its order; fails at the first that cannot
    // be made, since the client cannot start without it.
    Status open_configured_windows();

    // What happened in a window.
    // One call from the document `document` of the window's page.
    void page_message(std::string_view label, std::uint64_t document, std::string_view text,
                      AnswerRoute route);
    // A console message of the document `document` of the window's page.
    void page_console(std::string_view label, std::uint64_t document,
                      const ConsoleMessage& message);
    // Around a batch of a page's calls: the work they hand to other threads leaves together.
    void hold_calls() { m_modules.hold_transfers(); }
    void release_calls() { m_modules.release_transfers(); }
    // The window's web process made a top-level document with this token and address.
    void document_announced(std::string_view label, std::uint64_t document,
                            std::string_view address);
    // The window's view committed a load at this address.
    void committed(std::string_view label, std::string_view address);
    // The window's latest load has finished (its document and what it loads have come, or the
    // load failed after it committed).
    void load_finished(std::string_view label);
    // More of the window's latest load has come.
    void load_progressed(std::string_view label);
    // A load of the window ended without committing.
    void load_failed(std::string_view label, LoadEnd end);
    // The window's web process ended, and its page with it.
    void page_crashed(std::string_view label);
    // The engine found the window's web process answering, or not answering, again.
    void responsiveness_changed(std::string_view label, bool responsive);
    // A sound server listens again after one went away while the window's page played audio.
    void sound_returned(std::string_view label);
    // The user asked to close the window; true when the page decides, so it stays open for now.
    bool close_requested(std::string_view label);
    // The web process of the window's kept view ended, and what it was kept for with it.
    void kept_view_ended(std::string_view label);
    // The window is gone.
    void window_destroyed(std::string_view label);
    // Files were dropped onto a window that takes them.
    void files_dropped(std::string_view label, const std::vector<std::string>& paths);

    // Questions the backend asks.
    // Whether a navigation in the window, in any of its frames, may go to `target`.
    bool may_navigate(std::string_view label, std::string_view target,
                      NavigationKind kind = NavigationKind::direct) const;
    // Whether a navigation in the window's kept view may go to `target`. A kept view goes to
    // nowhere but its empty page; one whose page tries to go elsewhere is dropped, since the
    // engine may have given up emptying it for the refused navigation.
    bool may_navigate_kept_view(std::string_view label, std::string_view target);
    // What becomes of a response in the window's view (see WindowViews::judge). A move to
    // another view is carried out from the main loop, with the backend's view verbs; the view
    // left reports nothing to the session meanwhile.
    ResponseVerdict judge_response(std::string_view label, const ResponseFacts& response);
    // The window whose view a new window's view joins in its web process; none for a process of
    // its own, as for the first window.
    std::optional<std::string> process_to_join() const { return m_views.process_to_join(); }
    // The rules the verdicts are made of (see WindowViews).
    bool needs_own_process(bool shares_process, std::string_view target) const {
        return m_views.needs_own_process(shares_process, target);
    }
    bool returns_to_shared_process(std::string_view target) const {
        return m_views.returns_to_shared_process(target);
    }
    // The answer to a request for the client's own pages, made by the window's view.
    AssetResponse serve_asset(std::optional<std::string_view> label,
                              std::string_view address) const;
    // The hosts whose website data the engine keeps between runs: the client's own and those of
    // the remote pages it trusts. The data of every other site is removed at each start.
    std::vector<std::string> kept_website_hosts() const;

    // Platform, as the core's modules see it: every call judged before the backend has it.
    void post_to_main(std::function<void()> task) override; // any thread
    bool window_exists(std::string_view label) const override;
    std::size_t window_count() const override { return m_windows.size(); }
    Status create_window(const WindowDescription& description) override;
    Result<nlohmann::json> query_window(std::string_view label, WindowQuery query) override;
    Status change_window(std::string_view label, WindowChange change,
                         const WindowChangeArgs& args) override;
    Status evaluate_script(std::string_view label, std::string script) override;
    void deliver_event(std::string_view label, std::uint64_t document,
                       const std::string& event_json) override;
    Status clipboard_write_text(const std::string& text) override;
    void clipboard_read_text(std::function<void(std::optional<std::string>)> done) override;
    // A question belongs to the document that asked it: it is answered as dismissed when that
    // document goes (a commit, a crash, a new view, the window's end) or the user asks to close
    // the window, and asked not at all when the document is no longer shown.
    void ask(std::string_view parent_label, std::uint64_t document, const QuestionDialog& dialog,
             std::function<void(bool)> done) override;
    void notify(const Notification& notification, std::function<void(Status)> done,
                std::function<void()> clicked) override;
    Status open_address(const std::string& address,
                        const std::optional<std::string>& program) override;
    void exit_process(int code) override;

    EventBus& events() { return m_events; }
    // Module calls dispatched and not yet answered.
    std::size_t pending_calls() const { return m_modules.pending(); }

private:
    struct Window {
        // The address the client last sent the window's view to: its own, or the page a move
        // to another view carried over. A view that committed nothing loads it again after a
        // crash, as a stalled first load does.
        std::string address;
        bool committed = false; // a load has committed since the window was made
        bool settled = false;   // and the first document has loaded, or had its time to
        std::chrono::milliseconds progressed_at{0}; // when more of the first document last came
        std::vector<std::string> held_scripts;
        std::chrono::milliseconds load_asked{0};               // when the latest load was asked for
        std::chrono::milliseconds stall_wait = first_load_stall; // until the first load counts as stalled
        bool load_failed = false;                              // the latest load failed
        std::vector<std::chrono::milliseconds> recent_reloads; // reloads after a crash
        bool recovering = false; // reloaded after a crash; no load has committed since
        SessionBackend::TimerId retry = 0;
        unsigned retries = 0; // loads of the address again since the page last committed
        // Set while a page that spent its reloads waits for the minute to pass.
        SessionBackend::TimerId budget_wait = 0;
        bool retry_noted = false; // the retries are logged once in the window's life
        // Set while the engine reports the window's web process unresponsive.
        SessionBackend::TimerId hang_wait = 0;
        // Set while the window's first load waits for its answer.
        SessionBackend::TimerId stall_check = 0;
    };
    Window* find(std::string_view label);
    const Window* find(std::string_view label) const;
    // A load the client itself asks for: the window's address from here on.
    void load(std::string_view label, Window& window, const std::string& address);
    // Hands the scripts held for the first document to it.
    void settle(std::string_view label, Window& window);
    void retry_later(std::string_view label, Window& window);
    // Starts the window's first load again once it has had no answer for its wait, whether or
    // not a script comes for the window meanwhile.
    void watch_first_load(std::string_view label, Window& window);
    void stop_watching_first_load(Window& window);
    void stop_retrying(Window& window);
    void reload_after_crash(std::string_view label, Window& window);
    // Replaces the window's view as its pending move says, now or from the main loop.
    void move_view(std::string_view label);
    // Whether the window has committed a page of a site the bridge does not trust.
    bool shows_untrusted_page(std::string_view label) const;
    // Drops the window's kept view from the main loop, if it still has it, saying why.
    void drop_kept_view_later(std::string_view label, std::string why);
    void move_view_later(std::string_view label);
    // Sends an answer made on another thread from the main loop.
    void answer_on_main(std::function<void()> send);
    void stop_waiting_on_hang(Window& window);
    // Answers the window's open questions as dismissed and has the backend take them down.
    void end_questions(std::string_view label);
    // The window's document has gone: its questions end, and its page's requests are cancelled.
    void page_gone(std::string_view label);

    struct Question {
        std::string label;
        std::function<void(bool)> done;
    };

    const StartRecord& m_record;
    SessionBackend& m_backend;
    std::thread::id m_main_thread;
    AccessGate m_gate;
    DocumentRegistry m_documents;
    EventBus m_events;
    ModuleDispatcher m_modules;
    BridgeRouter m_router;
    PageConsole m_console;
    std::map<std::string, Window, std::less<>> m_windows;
    WindowViews m_views{m_gate};
    // Answers made off the main thread and waiting for it. One main-loop task carries all those
    // that came meanwhile, so that answers that come together (requests in flight) cost the
    // main loop one wake-up and leave for their page together.
    std::mutex m_off_main_mutex;
    std::vector<std::function<void()>> m_off_main;
    bool m_off_main_posted = false;
    std::map<std::uint64_t, Question> m_questions;
    std::uint64_t m_last_question = 0;
    // The backend's answers may come after the session has gone (a dialog destroyed at exit).
    std::shared_ptr<Session*> m_self = std::make_shared<Session*>(this);
};

} // namespace ws::core
