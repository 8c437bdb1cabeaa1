/*
 * Sends the program's messages to GLib's structured log and prepares untrusted text for it. The
 * two text helpers work on their own and log() does not call them, so a caller passes addresses
 * and names through them before building its message.
 */
#include "core/log.h"

#include <glib.h>

namespace ws {

void log(LogLevel level, std::string_view event, const std::string& text) {
    // Flags and priority start at the debug values, so the debug case changes nothing; the two are
    // set together to agree.
    GLogLevelFlags flags = G_LOG_LEVEL_DEBUG;
    const char* priority = "7";
    switch (level) {
    case LogLevel::debug:
        break;
    case LogLevel::info:
        flags = G_LOG_LEVEL_INFO;
        priority = "6";
        break;
    case LogLevel::warning:
        flags = G_LOG_LEVEL_WARNING;
        priority = "4";
        break;
    }
    // A length of -1 makes GLib read up to the terminating NUL, which a string_view need not have.
    const std::string event_text(event);
    const GLogField fields[] = {
        {"GLIB_DOMAIN", log_domain, -1},
        {"PRIORITY", priority, -1},
        {"RITMO_EVENT", event_text.c_str(), -1},
        {"MESSAGE", text.c_str(), -1},
    };
    g_log_structured_array(flags, fields, G_N_ELEMENTS(fields));
}

std::string address_for_log(std::string_view address) {
    // Paths are kept for what they say about the page, but not without end.
    constexpr std::size_t longest_path = 200;
    const std::string text(address);
    GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, nullptr);
    if (!uri)
        return "(an address that does not parse)";
    // Only scheme, host, port and path are copied, so user info, query and fragment stay out of
    // the log.
    std::string shown = g_uri_get_scheme(uri);
    if (const char* host = g_uri_get_host(uri); host && *host) {
        shown += "://";
        // An IPv6 literal is written back in brackets.
        if (std::string_view(host).find(':') != std::string_view::npos)
            shown += std::string("[") + host + "]";
        else
            shown += host;
        if (g_uri_get_port(uri) != -1)
            shown += ":" + std::to_string(g_uri_get_port(uri));
        std::string path = g_uri_get_path(uri);
        if (path.size() > longest_path)
            path = path.substr(0, longest_path) + "...";
        shown += path;
    } else {
        // Without a host only the scheme is shown, so a data address becomes "data:" without its
        // content.
        shown += ":";
    }
    g_uri_unref(uri);
    return shown;
}

std::string printable(std::string_view name, std::size_t longest) {
    std::string shown(name.substr(0, longest));
    for (char& c : shown) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || c == '`')
            c = '?';
    }
    // A cut may split a character; what is left of it is not shown either.
    const char* end = nullptr;
    // With `longest` 4, "abcé" (5 bytes) is cut inside the é, validation stops at byte 3, and
    // "abc..." results.
    if (!g_utf8_validate(shown.data(), static_cast<gssize>(shown.size()), &end))
        shown.resize(static_cast<std::size_t>(end - shown.data()));
    if (name.size() > longest)
        shown += "...";
    return shown;
}

} // namespace ws
