// What becomes of one window's page loads, for the log and for the window itself.
#pragma once

#include "core/session.h"
#include "gtk/gobject_ptr.h"
#include "gtk/engine_api.h"

#include <glib.h>

#include <chrono>
#include <optional>
#include <string>

namespace ws::gtk {

// A load that has had no response for as long as the session waits on a first load is logged
// as stalled.
inline constexpr gint64 stall_after_us =
    std::chrono::microseconds(core::first_load_stall).count();

// A window that has loaded its page and is still hidden this long after is logged as waiting
// for its page: the loader shows the player once the page has said it is ready, which a
// working player does within one or two of the loader's checks, 3 s apart.
inline constexpr guint hidden_after_load_s = 15;

// Watches one window's main-frame loads and logs them: failures with WebKit's error and any TLS
// flags, an error status of the main resource, a load without a response, the end of the web
// process, and the window's milestones. Addresses are logged without query or fragment.
class LoadWatch {
public:
    // Made before any other handler on the view is connected: a later load-failed handler that
    // handles the failure stops the signal there, and this one must still see it.
    LoadWatch(std::string label, WebKitWebView* view);
    ~LoadWatch();
    LoadWatch(const LoadWatch&) = delete;
    LoadWatch& operator=(const LoadWatch&) = delete;

    // The window has asked WebKit for an address; WebKit reports the start a little later.
    void load_requested(const std::string& uri);
    // The window's view is being replaced: the watch leaves the old view now, load under way
    // included, and follows `view` from here on (none for the time between the two).
    void follow(WebKitWebView* view);

private:
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError*,
                                   gpointer self);
    static gboolean on_tls_failed(WebKitWebView*, gchar* uri, GTlsCertificate*,
                                  GTlsCertificateFlags, gpointer self);
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                          gpointer self);
    static void on_map(GtkWidget*, gpointer self);
    void started(const std::string& uri);
    // Logs a failure; `kind` tells repeats of it apart from a new failure.
    void failed(const std::string& event, const std::string& kind, const std::string& text);
    void arm_stall_timer();
    void log_stall();
    void stop_timer(guint& source);
    void connect(WebKitWebView* view);
    void disconnect();

    std::string m_label;
    std::optional<WeakPointer<WebKitWebView>> m_view;
    std::string m_address;        // the latest load's, as logged
    gint64 m_started = 0;         // monotonic time the latest load was asked for
    bool m_waiting = false;       // the latest load has had no response yet
    bool m_failed = false;        // the latest load failed
    unsigned m_status = 0;        // HTTP status of the latest document, 0 for none
    std::string m_last_failure;   // repeats of the same failure are logged at debug level
    bool m_requested = false;     // a load asked for by the window that WebKit has not started
    bool m_shown = false;
    bool m_hidden_noted = false;
    guint m_stall_timer = 0;
    guint m_hidden_timer = 0;
};

} // namespace ws::gtk
