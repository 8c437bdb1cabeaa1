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

// The origin of an address: scheme://host[:port], or "null" when it has none.
std::string origin_of(std::string_view address);
std::string origin_of(const ParsedUrl& parsed);

} // namespace ws::core
