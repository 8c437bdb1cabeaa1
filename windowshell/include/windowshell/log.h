// The program's log: GLib's structured logging under the program's own domain. Warnings reach
// stderr (and the journal, when the session sends stderr there); `G_MESSAGES_DEBUG=ritmolenta`
// shows the info and debug lines as well. No line carries cookies, tokens or a call's payload.
// The window shell and the program write to it alike.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ws {

inline constexpr const char* log_domain = "ritmolenta";

enum class LogLevel { debug, info, warning };

// Writes one line. `event` is a short fixed name (such as "load-failed") that the journal keeps
// as the RITMO_EVENT field, so that one kind of line can be picked out.
void log(LogLevel level, std::string_view event, const std::string& text);

// An address as a log may show it: scheme, host, port and path. User information, query and
// fragment may carry secrets and are left out; an address without a host keeps its scheme only.
std::string address_for_log(std::string_view address);

// A name a page gave (a module, an operation, an event) as a log may show it: at most `longest`
// bytes, with control characters and backquotes replaced, so that it cannot forge a line.
std::string printable(std::string_view name, std::size_t longest = 64);

} // namespace ws
