// Keeping the session awake through the desktop's services: its inhibit portal, or the older
// screen saver interface.
#pragma once

#include "core/log.h"
#include "gtk/gobject_ptr.h"

#include <gio/gio.h>

#include <cstdint>
#include <string>

namespace ws::gtk {

// Holds off the session's idling (screen blanking, locking) and, where the desktop allows it,
// its suspend, for as long as it is wanted. It asks, in turn: the inhibit portal for suspend
// and idle; the portal for idle alone, once the portal has refused suspend; the screen saver
// interface, where there is no portal or it holds nothing. It releases only what a desktop said
// it holds. Every bus call is asynchronous and has a deadline: a desktop service that answers
// late or not at all never blocks the main loop, and what it holds after the client gave up on
// it is given back. Each kind of failure is logged once. Main thread only.
class SessionInhibitor {
public:
    explicit SessionInhibitor(std::string application_name);
    ~SessionInhibitor();
    SessionInhibitor(const SessionInhibitor&) = delete;
    SessionInhibitor& operator=(const SessionInhibitor&) = delete;

    // Keeps the session awake from now on, in the name of the window with this portal handle
    // ("x11:…", "wayland:…", or empty where the window has none).
    void hold(const std::string& window_handle);
    // Lets it go idle and suspend again.
    void release();

private:
    // The ways to ask, in the order they are tried.
    enum class Step { portal_suspend_and_idle, portal_idle, screen_saver, none };
    enum class Held { nothing, portal, screen_saver };

    void update();
    void ask(Step step);
    void ask_portal(std::uint32_t flags);
    void ask_screen_saver();
    void listen_for_response();
    void portal_answered(std::uint32_t response);
    void portal_gave_no_answer();
    void portal_failed(const GError* failure);
    void held(Held what);
    // Goes on to the next way after the one being asked, with the reason it failed.
    void next_after(const std::string& why);
    void give_back();
    void forget_request();
    void close_request(const std::string& path);
    void log_once(bool& logged, core::LogLevel level, const char* event, const std::string& text);

    std::string m_application_name;
    bool m_wanted = false;
    std::string m_window_handle;
    bool m_busy = false; // a question or a release is on its way
    Step m_step = Step::none;
    // The step that held last time: each new track starts there, so that a portal that refuses
    // suspend is not asked again for every track.
    Step m_first_step = Step::portal_suspend_and_idle;
    Held m_held = Held::nothing;
    std::string m_request_path;  // the portal request asked or held
    guint m_response_signal = 0; // the subscription to its answer
    guint m_response_timer = 0;  // the deadline of its answer
    std::uint32_t m_cookie = 0;  // the screen saver's, for what it holds
    std::string m_failures;      // why each step of this round failed
    unsigned m_token = 0;        // numbers the portal requests of this process
    unsigned m_round = 0;        // numbers the questions, so that a late answer is told apart
    GPtr<GDBusConnection> m_bus;
    GPtr<GCancellable> m_cancellable; // cancelled when the inhibitor goes
    bool m_logged_no_inhibit = false;
    bool m_logged_no_suspend = false;
    bool m_logged_release = false;
    bool m_logged_late = false;
};

} // namespace ws::gtk
