#include "gtk/gtk_inhibit.h"

#include "core/log.h"
#include "gtk/bus_calls.h"

#include <utility>

namespace ws::gtk {
namespace {

constexpr const char* portal_name = "org.freedesktop.portal.Desktop";
constexpr const char* portal_path = "/org/freedesktop/portal/desktop";
constexpr const char* portal_inhibit = "org.freedesktop.portal.Inhibit";
// A portal question is a request object of its own, which answers with the Response signal and
// which, once it holds an inhibition, gives it back when it is closed.
constexpr const char* portal_request = "org.freedesktop.portal.Request";
constexpr const char* screen_saver_name = "org.freedesktop.ScreenSaver";
constexpr const char* screen_saver_path = "/org/freedesktop/ScreenSaver";

// The portal's flags for suspending and for going idle.
constexpr std::uint32_t inhibit_suspend = 4;
constexpr std::uint32_t inhibit_idle = 8;
constexpr const char* inhibit_reason = "Playing music";

// A desktop service answers these questions at once, so a few seconds of silence means it
// never will: the next way is tried, and no track start waits longer than this on one.
constexpr int answer_timeout_ms = 5000;

// The errors that say no portal with an inhibit interface serves this session.
bool is_missing_service(const GError* failure) {
    return g_error_matches(failure, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
           g_error_matches(failure, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
           g_error_matches(failure, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
           g_error_matches(failure, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE) ||
           g_error_matches(failure, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT);
}

std::string message_of(const GError* failure) {
    if (!failure)
        return "unknown error";
    g_autofree gchar* remote = g_dbus_error_get_remote_error(failure);
    // The remote error's name is in the message already; the rest is the service's own words.
    return failure->message ? failure->message : remote ? remote : "unknown error";
}

} // namespace

SessionInhibitor::SessionInhibitor(std::string application_name)
    : m_application_name(std::move(application_name)), m_cancellable(adopt(g_cancellable_new())) {}

SessionInhibitor::~SessionInhibitor() {
    // Every callback that is still to come sees the cancellation first and leaves this alone.
    g_cancellable_cancel(m_cancellable.get());
    forget_request();
}

void SessionInhibitor::hold(const std::string& window_handle) {
    m_wanted = true;
    m_window_handle = window_handle;
    update();
}

void SessionInhibitor::release() {
    m_wanted = false;
    update();
}

void SessionInhibitor::update() {
    if (m_busy)
        return;
    const bool take_now = m_wanted && m_held == Held::nothing;
    const bool give_now = !m_wanted && m_held != Held::nothing;
    if (!take_now && !give_now)
        return;
    m_busy = true;
    if (give_now) {
        give_back();
        return;
    }
    if (m_bus) {
        m_failures.clear();
        ask(m_first_step);
        return;
    }
    get_session_bus(m_cancellable.get(), [this](GPtr<GDBusConnection> bus, const GError* failure) {
        m_busy = false;
        if (!bus) {
            log_once(m_logged_no_inhibit, core::LogLevel::warning, "no-inhibit",
                     "audio plays, but the session may go idle or suspend: no session bus (" +
                         message_of(failure) + ")");
            return;
        }
        m_bus = std::move(bus);
        update();
    });
}

void SessionInhibitor::ask(Step step) {
    m_step = step;
    ++m_round;
    switch (step) {
    case Step::portal_suspend_and_idle:
        ask_portal(inhibit_suspend | inhibit_idle);
        return;
    case Step::portal_idle:
        ask_portal(inhibit_idle);
        return;
    case Step::screen_saver:
        ask_screen_saver();
        return;
    case Step::none:
        // Each track that starts asks again, and a desktop that can hold nothing answers the same
        // every time: the log says it once, and again only after something has been held.
        m_failures.resize(m_failures.size() - 2); // its last "; "
        log_once(m_logged_no_inhibit, core::LogLevel::warning, "no-inhibit",
                 "audio plays, but the session may go idle or suspend: " + m_failures);
        m_first_step = Step::portal_suspend_and_idle;
        m_busy = false;
        return;
    }
}

void SessionInhibitor::ask_portal(std::uint32_t flags) {
    // The portal names the request after the caller and a token of its choosing, so the answer
    // is listened for before the question goes: it may come before the method's own reply.
    std::string sender = g_dbus_connection_get_unique_name(m_bus.get());
    sender.erase(0, 1);
    for (char& c : sender)
        if (c == '.')
            c = '_';
    const std::string token = "ritmolenta" + std::to_string(++m_token);
    m_request_path = std::string(portal_path) + "/request/" + sender + "/" + token;
    listen_for_response();

    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "reason", g_variant_new_string(inhibit_reason));
    // Each answer is tied to the round of questions that asked it: one that comes after its
    // round has moved on is told apart from the answer to the question asked now.
    call_on_bus(
        m_bus.get(), {portal_name, portal_path, portal_inhibit, "Inhibit"},
        g_variant_new("(sua{sv})", m_window_handle.c_str(), flags, &options), G_VARIANT_TYPE("(o)"),
        G_DBUS_CALL_FLAGS_NONE, answer_timeout_ms, m_cancellable.get(),
        [this, round = m_round](GVariant* reply, const GError* failure) {
            // Its Response may have come first, or the deadline: then the round has moved on.
            if (round != m_round || m_response_signal == 0)
                return;
            if (!reply) {
                portal_failed(failure);
                return;
            }
            const char* handle = nullptr;
            g_variant_get(reply, "(&o)", &handle);
            // A portal older than the token names the request itself.
            if (m_request_path != handle) {
                m_request_path = handle;
                listen_for_response();
            }
        });
    m_response_timer = g_timeout_add(
        answer_timeout_ms,
        [](gpointer data) -> gboolean {
            auto* self = static_cast<SessionInhibitor*>(data);
            self->m_response_timer = 0;
            self->portal_gave_no_answer();
            return G_SOURCE_REMOVE;
        },
        this);
}

void SessionInhibitor::listen_for_response() {
    if (m_response_signal)
        g_dbus_connection_signal_unsubscribe(m_bus.get(), m_response_signal);
    m_response_signal = g_dbus_connection_signal_subscribe(
        m_bus.get(), portal_name, portal_request, "Response", m_request_path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
           GVariant* parameters, gpointer data) {
            auto* self = static_cast<SessionInhibitor*>(data);
            if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})")))
                return; // not the portal's answer
            guint32 response = 0;
            g_variant_get(parameters, "(u@a{sv})", &response, nullptr);
            self->portal_answered(response);
        },
        this, nullptr);
}

void SessionInhibitor::portal_answered(std::uint32_t response) {
    const std::string path = m_request_path;
    forget_request();
    if (response == 0) {
        m_request_path = path;
        held(Held::portal);
        return;
    }
    // Anything else holds nothing, and the portal has dropped the request itself: 1 is the
    // user's no, 2 the desktop's (a desktop outside GNOME holds idle but not suspend).
    const std::string why = "the inhibit portal answered " + std::to_string(response);
    if (m_step == Step::portal_suspend_and_idle) {
        log_once(m_logged_no_suspend, core::LogLevel::info, "no-suspend-inhibit",
                 "this desktop does not keep the session from suspending while audio plays (" +
                     why + " to suspend and idle); asking it for idle alone");
        m_failures += why + " to suspend and idle; ";
        ask(Step::portal_idle);
        return;
    }
    next_after(why + " to idle");
}

void SessionInhibitor::portal_gave_no_answer() {
    // The portal may still say yes later: closing the request now gives back whatever it holds
    // then, so nothing stays held that the client no longer counts on.
    close_request(m_request_path);
    forget_request();
    log_once(m_logged_late, core::LogLevel::warning, "inhibit-portal-silent",
             "the inhibit portal gave no answer within " +
                 std::to_string(answer_timeout_ms / 1000) +
                 " s; the screen saver is asked instead");
    next_after("the inhibit portal gave no answer");
}

void SessionInhibitor::portal_failed(const GError* failure) {
    // A call that timed out may yet be carried out; one the bus refused never reached a portal.
    if (g_error_matches(failure, G_IO_ERROR, G_IO_ERROR_TIMED_OUT))
        close_request(m_request_path);
    forget_request();
    next_after(is_missing_service(failure)
                   ? "no inhibit portal (" + message_of(failure) + ")"
                   : "the inhibit portal failed (" + message_of(failure) + ")");
}

void SessionInhibitor::next_after(const std::string& why) {
    m_failures += why + "; ";
    // A portal that holds nothing, or none at all: the older screen saver interface keeps the
    // session from idling, and the desktops that offer it also hold off their own suspend.
    ask(m_step == Step::screen_saver ? Step::none : Step::screen_saver);
}

void SessionInhibitor::ask_screen_saver() {
    call_on_bus(
        m_bus.get(), {screen_saver_name, screen_saver_path, screen_saver_name, "Inhibit"},
        g_variant_new("(ss)", m_application_name.c_str(), inhibit_reason), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, answer_timeout_ms, m_cancellable.get(),
        [this, round = m_round](GVariant* reply, const GError* failure) {
            if (round != m_round)
                return;
            if (!reply) {
                next_after("no screen saver (" + message_of(failure) + ")");
                return;
            }
            g_variant_get(reply, "(u)", &m_cookie);
            held(Held::screen_saver);
        });
}

void SessionInhibitor::held(Held what) {
    m_held = what;
    m_first_step = m_step;
    m_logged_no_inhibit = false;
    m_busy = false;
    update();
}

void SessionInhibitor::give_back() {
    auto done = [this](GVariant* reply, const GError* failure) {
        // Either way it is no longer ours to hold: a service that lost it has dropped it.
        if (!reply)
            log_once(m_logged_release, core::LogLevel::warning, "inhibit-release",
                     "the idle and suspend inhibition could not be released: " +
                         message_of(failure));
        m_held = Held::nothing;
        m_request_path.clear();
        m_busy = false;
        update();
    };
    // Never started for this: a service that has gone took what it held with it.
    if (m_held == Held::portal)
        call_on_bus(m_bus.get(), {portal_name, m_request_path.c_str(), portal_request, "Close"},
                    nullptr, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, answer_timeout_ms,
                    m_cancellable.get(), done);
    else
        call_on_bus(m_bus.get(), {screen_saver_name, screen_saver_path, screen_saver_name,
                                  "UnInhibit"},
                    g_variant_new("(u)", m_cookie), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                    answer_timeout_ms, m_cancellable.get(), done);
}

void SessionInhibitor::close_request(const std::string& path) {
    if (path.empty() || !m_bus)
        return;
    g_dbus_connection_call(m_bus.get(), portal_name, path.c_str(), portal_request, "Close", nullptr,
                           nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, answer_timeout_ms, nullptr,
                           nullptr, nullptr);
}

void SessionInhibitor::forget_request() {
    if (m_response_signal && m_bus)
        g_dbus_connection_signal_unsubscribe(m_bus.get(), m_response_signal);
    m_response_signal = 0;
    if (m_response_timer)
        g_source_remove(m_response_timer);
    m_response_timer = 0;
    m_request_path.clear();
}

void SessionInhibitor::log_once(bool& logged, core::LogLevel level, const char* event,
                                const std::string& text) {
    core::log(logged ? core::LogLevel::debug : level, event, text);
    logged = true;
}

} // namespace ws::gtk
