#include "gtk/gtk_diagnostics.h"

#include "core/log.h"

#include <libsoup/soup.h>

#include <utility>

namespace ws::gtk {
namespace {

using core::LogLevel;

// Several flags can be set at once, and they are joined in table order: EXPIRED with UNKNOWN_CA
// gives "unknown-ca (not signed by a trusted authority), expired". The order is fixed because
// on_tls_failed also uses this text to recognise a repeat.
std::string tls_flags_text(GTlsCertificateFlags flags) {
    static const std::pair<GTlsCertificateFlags, const char*> names[] = {
        {G_TLS_CERTIFICATE_UNKNOWN_CA, "unknown-ca (not signed by a trusted authority)"},
        {G_TLS_CERTIFICATE_BAD_IDENTITY, "bad-identity (issued for another host)"},
        {G_TLS_CERTIFICATE_NOT_ACTIVATED, "not-activated (not valid yet)"},
        {G_TLS_CERTIFICATE_EXPIRED, "expired"},
        {G_TLS_CERTIFICATE_REVOKED, "revoked"},
        {G_TLS_CERTIFICATE_INSECURE, "insecure (a weak algorithm)"},
        {G_TLS_CERTIFICATE_GENERIC_ERROR, "generic-error"},
    };
    std::string text;
    for (const auto& [flag, name] : names) {
        if (!(flags & flag))
            continue;
        if (!text.empty())
            text += ", ";
        text += name;
    }
    // Reached with an empty text when the value is zero or holds only bits that the table lacks.
    return text.empty() ? "no flags" : text;
}

// What a support person should read first: the kind of failure in plain words.
std::string failure_kind(const GError* error) {
    constexpr gint any_code = -1; // no error domain here has codes below zero
    struct Kind {
        GQuark domain;
        gint code;
        const char* text;
    };
    // The first row that matches tells: a domain's particular codes before the rest of it.
    static const Kind kinds[] = {
        {G_RESOLVER_ERROR, any_code,
         "the host name does not resolve (no network, or DNS does not know the host)"},
        {G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED,
         "the connection was refused (nothing listens at the address)"},
        {G_IO_ERROR, G_IO_ERROR_HOST_UNREACHABLE, "the network or the host cannot be reached"},
        {G_IO_ERROR, G_IO_ERROR_NETWORK_UNREACHABLE, "the network or the host cannot be reached"},
        {G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "the connection timed out"},
        {G_IO_ERROR, G_IO_ERROR_CONNECTION_CLOSED, "the server closed the connection"},
        {G_TLS_ERROR, any_code, "the TLS handshake failed"},
        {WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_UNKNOWN_PROTOCOL,
         "the address's scheme is not supported"},
        {WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_FILE_DOES_NOT_EXIST, "the file does not exist"},
        {WEBKIT_NETWORK_ERROR, any_code, "the network request failed"},
        {WEBKIT_POLICY_ERROR, any_code, "the load was stopped by a policy decision"},
    };
    // Order matters within a domain: a missing file matches its own row before the any_code row of
    // WEBKIT_NETWORK_ERROR. G_IO_ERROR has no any_code row, so its other codes fall through to the
    // general text below.
    for (const Kind& kind : kinds)
        if (error->domain == kind.domain && (kind.code == any_code || error->code == kind.code))
            return kind.text;
    return "the load failed";
}

std::string waited_text(gint64 since) {
    // Whole tenths of a second, rounded down: 20,340,000 µs divided by 100,000 gives 203, which
    // prints as "20.3 s". The start must come from the same monotonic clock, which changes to the
    // wall clock do not move.
    const gint64 tenths = (g_get_monotonic_time() - since) / (G_USEC_PER_SEC / 10);
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
}

} // namespace

LoadWatch::LoadWatch(std::string label, WebKitWebView* view)
    : m_label(std::move(label)) {
    connect(view);
    core::log(LogLevel::info, "window-created", "window `" + m_label + "` created");
}

LoadWatch::~LoadWatch() {
    stop_timer(m_stall_timer);
    stop_timer(m_hidden_timer);
    disconnect();
}

void LoadWatch::connect(WebKitWebView* view) {
    m_view.emplace(view);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), this);
    g_signal_connect(view, "load-failed-with-tls-errors", G_CALLBACK(on_tls_failed), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    // The view is mapped whenever its window is shown.
    g_signal_connect(view, "map", G_CALLBACK(on_map), this);
}

void LoadWatch::disconnect() {
    // A view that went first took its handlers with it.
    if (m_view && *m_view)
        g_signal_handlers_disconnect_by_data(m_view->get(), this);
    m_view.reset();
}

void LoadWatch::follow(WebKitWebView* view) {
    disconnect();
    // The old view's load is not the window's any more, and ends unwatched.
    stop_timer(m_stall_timer);
    m_waiting = false;
    m_requested = false;
    if (view)
        connect(view);
}

// Takes the id by reference so that it is zeroed with the source. GLib complains about removing an
// id that no longer exists, so the timer callbacks also zero their own id when they fire, which
// makes calling this at any time harmless.
void LoadWatch::stop_timer(guint& source) {
    if (source)
        g_source_remove(source);
    source = 0;
}

void LoadWatch::load_requested(const std::string& uri) {
    started(uri);
    // Tells the next started event that this load is already recorded. Without it that event would
    // call started() again and count the wait from WebKit's start instead of from the request.
    m_requested = true;
}

void LoadWatch::started(const std::string& uri) {
    // The session starts a first load with no answer again once the same wait has passed,
    // counted from when it asked for the load, which is a moment before the engine started it
    // here (hundreds of milliseconds on a loaded machine): a load given up within a second of
    // this watch's own timer is logged as stalled all the same.
    if (m_stall_timer && m_waiting && !m_failed &&
        g_get_monotonic_time() - m_started >= stall_after_us - G_USEC_PER_SEC)
        log_stall();
    m_address = core::address_for_log(uri);
    m_started = g_get_monotonic_time();
    m_waiting = true;
    m_failed = false;
    m_status = 0;
    arm_stall_timer();
}

void LoadWatch::arm_stall_timer() {
    stop_timer(m_stall_timer);
    m_stall_timer = g_timeout_add(
        static_cast<guint>(stall_after_us / 1000),
        [](gpointer data) -> gboolean {
            auto* self = static_cast<LoadWatch*>(data);
            self->m_stall_timer = 0;
            if (self->m_waiting && !self->m_failed)
                self->log_stall();
            return G_SOURCE_REMOVE;
        },
        this);
}

void LoadWatch::log_stall() {
    failed("load-stalled", "",
           "window `" + m_label + "`: no response from " + m_address + " after " +
               waited_text(m_started) + "; the server, or something on the way to it, does not "
                                        "answer");
}

void LoadWatch::failed(const std::string& event, const std::string& kind,
                       const std::string& text) {
    // A service that stays down fails the same way on every check; the first line says it.
    // WebKit's own words can differ from one try to the next, so only the kind is compared.
    const std::string key = event + " " + m_address + " " + kind;
    // Only the latest key is kept. HTTP 503 twice for one address logs a warning, then a debug
    // line; a 500 after that warns, and so does a 503 following it.
    const bool repeated = key == m_last_failure;
    m_last_failure = key;
    core::log(repeated ? LogLevel::debug : LogLevel::warning, event, text);
}

void LoadWatch::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<LoadWatch*>(data);
    switch (event) {
    case WEBKIT_LOAD_STARTED: {
        // Navigations the page makes itself are seen here first; ours were seen when asked for.
        if (self->m_requested) {
            // Used up by one start, so that a later navigation by the page is recorded as its own
            // load.
            self->m_requested = false;
            return;
        }
        const char* uri = webkit_web_view_get_uri(view);
        self->started(uri ? uri : "");
        return;
    }
    case WEBKIT_LOAD_REDIRECTED:
        return;
    case WEBKIT_LOAD_COMMITTED: {
        // The first content has arrived, so the load no longer counts as unanswered, even if the
        // rest is slow.
        self->m_waiting = false;
        self->stop_timer(self->m_stall_timer);
        // Read again because redirects may have changed the address since the start.
        const char* uri = webkit_web_view_get_uri(view);
        self->m_address = core::address_for_log(uri ? uri : "");
        WebKitWebResource* resource = webkit_web_view_get_main_resource(view);
        WebKitURIResponse* response = resource ? webkit_web_resource_get_response(resource) : nullptr;
        self->m_status = response ? webkit_uri_response_get_status_code(response) : 0;
        // An error status still delivers a document, so WebKit reports no load failure for it.
        // m_failed stays false, and the finish event recognises the case by the status instead.
        if (self->m_status >= 400) {
            const char* phrase = soup_status_get_phrase(self->m_status);
            self->failed("load-http-error", std::to_string(self->m_status),
                         "window `" + self->m_label + "`: the server answered HTTP " +
                             std::to_string(self->m_status) + (phrase ? std::string(" ") + phrase : "") +
                             " for " + self->m_address);
        }
        return;
    }
    case WEBKIT_LOAD_FINISHED:
        // A document without a response is the engine's page about a failure, already logged.
        if (self->m_failed || self->m_status == 0 || self->m_status >= 400)
            return;
        // Only a success gets here, so the same failure after a recovery is a warning again. The
        // early return above keeps the key after a failed load, which WebKit also ends with a
        // finish event.
        self->m_last_failure.clear();
        core::log(LogLevel::info, "load-finished",
                  "window `" + self->m_label + "` loaded " + self->m_address +
                      (self->m_status ? " (HTTP " + std::to_string(self->m_status) + ")" : ""));
        // One timer at a time and one warning per watch: a reload while the timer runs does not
        // restart it, and once the warning is logged no further timer is armed.
        if (!self->m_shown && !self->m_hidden_noted && !self->m_hidden_timer) {
            self->m_hidden_timer = g_timeout_add_seconds(
                hidden_after_load_s,
                [](gpointer data) -> gboolean {
                    auto* self = static_cast<LoadWatch*>(data);
                    self->m_hidden_timer = 0;
                    if (!self->m_shown) {
                        self->m_hidden_noted = true;
                        core::log(LogLevel::warning, "page-not-ready",
                                  "window `" + self->m_label + "` loaded " + self->m_address +
                                      " and is still hidden " +
                                      std::to_string(hidden_after_load_s) +
                                      " s later: its page has not reported that it is ready");
                    }
                    return G_SOURCE_REMOVE;
                },
                self);
        }
        return;
    }
}

// Returning FALSE on each path leaves the signal to later handlers and to WebKit's own error page.
gboolean LoadWatch::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                   gpointer data) {
    auto* self = static_cast<LoadWatch*>(data);
    const std::string address = core::address_for_log(uri ? uri : "");
    // Checked before any state is touched: the record and the stall timer may already belong to
    // the load that replaced this one.
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) {
        // Another load took its place, asked for by the page or by the window itself; that one
        // is watched now.
        core::log(LogLevel::debug, "load-cancelled",
                  "window `" + self->m_label + "`: the load of " + address + " was replaced");
        return FALSE;
    }
    // The certificate's flags were logged a moment ago; this is WebKit's failure for them.
    const bool tls_told = self->m_failed && error->domain == G_TLS_ERROR;
    // Set only after tls_told has read the old value, which on_tls_failed sets to true for a
    // rejected certificate.
    self->m_failed = true;
    self->stop_timer(self->m_stall_timer);
    self->m_address = address;
    const std::string kind = failure_kind(error);
    // Bypasses failed() so that the certificate failure stays the last key. Otherwise the two keys
    // would alternate, and each retry against the same bad certificate would warn twice.
    if (tls_told) {
        core::log(LogLevel::debug, "load-failed",
                  "window `" + self->m_label + "`: loading " + address + " failed: " + kind +
                      ": " + error->message);
        return FALSE;
    }
    // WebKit's message, the error domain and the code go into the text only; the repeat check sees
    // just the kind.
    self->failed("load-failed", kind, "window `" + self->m_label + "`: loading " + address +
                                    " failed: " + kind + ": " + error->message +
                                    " (" + g_quark_to_string(error->domain) + " " +
                                    std::to_string(error->code) + ")");
    return FALSE;
}

gboolean LoadWatch::on_tls_failed(WebKitWebView*, gchar* uri, GTlsCertificate*,
                                  GTlsCertificateFlags flags, gpointer data) {
    auto* self = static_cast<LoadWatch*>(data);
    self->m_failed = true;
    self->stop_timer(self->m_stall_timer);
    self->m_address = core::address_for_log(uri ? uri : "");
    // The flags serve as the kind, so a certificate rejected for a new reason at the same address
    // warns again.
    self->failed("load-tls-failed", tls_flags_text(flags),
                 "window `" + self->m_label + "`: loading " + self->m_address +
                                        " failed: the server's TLS certificate was rejected: " +
                                        tls_flags_text(flags));
    return FALSE;
}

void LoadWatch::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                          gpointer data) {
    auto* self = static_cast<LoadWatch*>(data);
    const char* how = "it was ended";
    switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
        how = "it crashed";
        break;
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
        how = "it used more memory than a web process is allowed";
        break;
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
        how = "the shell ended it";
        break;
    }
    core::log(LogLevel::warning, "web-process-ended",
              "window `" + self->m_label + "`: the web process of its page ended: " + how + " (" +
                  self->m_address + ")");
}

void LoadWatch::on_map(GtkWidget*, gpointer data) {
    auto* self = static_cast<LoadWatch*>(data);
    if (!self->m_shown)
        core::log(LogLevel::info, "window-shown", "window `" + self->m_label + "` shown");
    // Stays true even if the window is hidden later, so mapping it again logs nothing and later
    // loads arm no hidden timer.
    self->m_shown = true;
    self->stop_timer(self->m_hidden_timer);
}

} // namespace ws::gtk
