// Address parsing and normalisation for the scopes and the access gate (GLib's GUri).
#pragma once

#include "windowshell/result.h"

#include <optional>
#include <string>
#include <string_view>

namespace ws::core {

struct ParsedUrl {
    std::string scheme;        // lower case
    std::optional<std::string> host; // lower case; absent for addresses without a host
    int port = -1;             // -1 when the address gives none
    bool host_is_ip = false;   // an IPv4 or IPv6 literal
    std::string normalized;    // the whole address as the parser writes it back
};

// Parses an absolute address; scheme and host are lower-cased and an empty path of an
// address with a host is written as `/`.
Result<ParsedUrl> parse_url(std::string_view text);

// Reads only what makes up the origin of a page's address (scheme, host and port) from any
// address a web engine may show for a document. Path, query and fragment are kept as written
// and never looked at, so characters that parse_url refuses there (a bare `%`, `|`, spaces) do
// not matter; the authority is checked as strictly as parse_url checks it.
Result<ParsedUrl> parse_page_address(std::string_view text);

// The address without its user information (`https://user@host/` becomes `https://host/`), as
// a document's own `location` has it.
std::string without_user_info(std::string_view address);

// The origin of an address: scheme://host[:port], or "null" when it has none. The address is
// read as parse_page_address reads it.
std::string origin_of(std::string_view address);
std::string origin_of(const ParsedUrl& parsed);

// The scheme an address starts with, lower-cased (a letter, then letters, digits, `+`, `-` or
// `.`, up to the first `:`), or empty when it starts with none.
std::string scheme_of(std::string_view address);
// The address of a navigation script, `window.location.replace("<address>");` with nothing to
// unescape in the address, or nothing for any other script.
std::optional<std::string> navigation_target(std::string_view script);

} // namespace ws::core
