// Address parsing with GLib's GUri, normalised the way the gate and the scopes compare addresses.
#include "core/url.h"

#include "core/text.h"

#include <glib.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace ws::core {
namespace {

struct UriDeleter {
    void operator()(GUri* uri) const { g_uri_unref(uri); }
};
struct GFreeDeleter {
    void operator()(char* text) const { g_free(text); }
};
using UriPtr = std::unique_ptr<GUri, UriDeleter>;
using GCharPtr = std::unique_ptr<char, GFreeDeleter>;

// Schemes whose addresses always name a host, and their default ports. A default port written
// out is dropped, as a web engine does when it reports a page's address, so that
// `https://host:443/` and `https://host/` compare equal.
struct HostScheme {
    const char* name;
    int default_port;
};
constexpr HostScheme host_schemes[] = {
    {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}, {"ftp", 21},
};

const HostScheme* find_host_scheme(std::string_view scheme) {
    for (const auto& entry : host_schemes)
        if (scheme == entry.name)
            return &entry;
    return nullptr;
}

// GUri percent-decodes the host and writes it back undecoded, so a host holding one of these
// characters would come back as a different address (`a%2Fb` turns into host `a`, path `/b`).
// They are refused, as a web engine refuses them; IP literals are checked by GLib instead.
bool host_is_writable(std::string_view host) {
    for (unsigned char c : host) {
        if (c <= 0x20 || c == 0x7f)
            return false;
        if (std::strchr("#%/:<>?@[\\]^|", c) != nullptr)
            return false;
    }
    return true;
}

std::string gerror_text(GError* err) {
    std::string text = err != nullptr ? err->message : "unknown error";
    g_clear_error(&err);
    return text;
}

} // namespace

Result<ParsedUrl> parse_url(std::string_view text) {
    // GUri reads a C string; an embedded NUL would silently cut the address short.
    if (text.find('\0') != std::string_view::npos)
        return error("invalid address: it contains a NUL character");
    const std::string owned(text);

    // Strict parsing on purpose: the relaxed mode lets `;` end the host, which would read
    // `https://host.example;.other.example/` as a page of `host.example`. ENCODED keeps the
    // percent-escapes of path, query and fragment as written, so `%2F` stays apart from `/`.
    GError* err = nullptr;
    UriPtr uri(g_uri_parse(owned.c_str(), G_URI_FLAGS_ENCODED, &err));
    if (!uri)
        return error("invalid address: " + gerror_text(err));

    ParsedUrl parsed;
    parsed.scheme = g_uri_get_scheme(uri.get()); // GUri lower-cases the scheme

    // GUri has already turned an internationalised host into its ASCII (punycode) form.
    const char* raw_host = g_uri_get_host(uri.get());
    std::string host;
    if (raw_host != nullptr) {
        GCharPtr lower(g_ascii_strdown(raw_host, -1));
        host = lower.get();
    }
    const bool has_authority = raw_host != nullptr;

    const HostScheme* scheme_info = find_host_scheme(parsed.scheme);
    if (scheme_info != nullptr && host.empty())
        return error("invalid address: no host in `" + owned + "`");
    if (!host.empty()) {
        parsed.host_is_ip = g_hostname_is_ip_address(host.c_str());
        // A zone index (`fe80::1%25eth0`) is no part of a page's address and does not survive
        // writing the address back, so it is refused along with the other characters.
        if (host.find('%') != std::string::npos || (!parsed.host_is_ip && !host_is_writable(host)))
            return error("invalid address: forbidden character in the host of `" + owned + "`");
        parsed.host = host;
    }

    parsed.port = g_uri_get_port(uri.get());
    if (scheme_info != nullptr && parsed.port == scheme_info->default_port)
        parsed.port = -1;

    const char* raw_path = g_uri_get_path(uri.get());
    const std::string path = has_authority && *raw_path == '\0' ? "/" : raw_path;

    GCharPtr normalized(
        g_uri_join(G_URI_FLAGS_ENCODED, parsed.scheme.c_str(), g_uri_get_userinfo(uri.get()),
                   has_authority ? host.c_str() : nullptr, parsed.port, path.c_str(),
                   g_uri_get_query(uri.get()), g_uri_get_fragment(uri.get())));
    if (!normalized)
        return error("invalid address: `" + owned + "` cannot be written back");
    parsed.normalized = normalized.get();
    return parsed;
}

Result<ParsedUrl> parse_page_address(std::string_view text) {
    if (text.find('\0') != std::string_view::npos)
        return error("invalid address: it contains a NUL character");
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return error("invalid address: no scheme in `" + std::string(text) + "`");
    const std::string_view scheme = text.substr(0, colon);
    if (!g_ascii_isalpha(scheme.front()))
        return error("invalid address: bad scheme in `" + std::string(text) + "`");
    for (char c : scheme)
        if (!g_ascii_isalnum(c) && c != '+' && c != '-' && c != '.')
            return error("invalid address: bad scheme in `" + std::string(text) + "`");
    GCharPtr lower(g_ascii_strdown(scheme.data(), static_cast<gssize>(scheme.size())));
    const std::string_view rest = text.substr(colon + 1);

    if (!rest.starts_with("//")) {
        // No authority (`about:blank`, `data:`, `blob:`): no host, so no origin of its own.
        if (find_host_scheme(lower.get()) != nullptr)
            return error("invalid address: no host in `" + std::string(text) + "`");
        ParsedUrl parsed;
        parsed.scheme = lower.get();
        parsed.normalized = parsed.scheme + ":" + std::string(rest);
        return parsed;
    }
    // The authority ends where the path, the query or the fragment begins; only it is parsed.
    const std::string_view after = rest.substr(2);
    const auto end = std::min(after.find_first_of("/?#"), after.size());
    const std::string_view authority = after.substr(0, end);
    std::string tail(after.substr(end));
    WS_TRY(checked, parse_url(std::string(lower.get()) + "://" + std::string(authority) + "/"));
    // parse_url wrote back `scheme://[user@]host[:port]/`; the path, query and fragment follow
    // as the engine wrote them.
    ParsedUrl parsed = *checked;
    parsed.normalized.pop_back();
    if (tail.empty() || tail.front() != '/')
        tail.insert(tail.begin(), '/');
    parsed.normalized += tail;
    return parsed;
}

std::string without_user_info(std::string_view address) {
    std::string text(address);
    const auto authority = text.find("://");
    if (authority == std::string::npos)
        return text;
    const auto start = authority + 3;
    const auto end = std::min(text.find_first_of("/?#", start), text.size());
    const auto at = text.rfind('@', end == 0 ? 0 : end - 1);
    if (at != std::string::npos && at >= start && at < end)
        text.erase(start, at + 1 - start);
    return text;
}

std::string origin_of(std::string_view address) {
    auto parsed = parse_page_address(address);
    return parsed ? origin_of(*parsed) : "null";
}

std::string origin_of(const ParsedUrl& parsed) {
    if (!parsed.host)
        return "null";
    const bool ipv6 = parsed.host->find(':') != std::string::npos;
    std::string origin = parsed.scheme;
    origin.append("://");
    origin.append(ipv6 ? "[" : "").append(*parsed.host).append(ipv6 ? "]" : "");
    if (parsed.port >= 0)
        origin.append(":").append(std::to_string(parsed.port));
    return origin;
}

std::string scheme_of(std::string_view address) {
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (address.empty() || !letter(address.front()))
        return {};
    for (std::size_t i = 1; i < address.size(); ++i) {
        const char c = address[i];
        if (c == ':')
            return ascii_lower(address.substr(0, i));
        if (!letter(c) && !digit(c) && c != '+' && c != '-' && c != '.')
            return {};
    }
    return {};
}

std::optional<std::string> navigation_target(std::string_view script) {
    constexpr std::string_view head = "window.location.replace(\"";
    constexpr std::string_view tail = "\");";
    if (script.size() < head.size() + tail.size() || !script.starts_with(head) ||
        !script.ends_with(tail))
        return std::nullopt;
    const std::string_view address =
        script.substr(head.size(), script.size() - head.size() - tail.size());
    // A quote or a backslash would make it another script; the script's own escapes are not
    // read, so an address that needs them is not one.
    for (const char c : address) {
        if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20)
            return std::nullopt;
    }
    return std::string(address);
}

} // namespace ws::core
