// Answers the web views' requests to the asset origin from the asset table.
#include "core/asset_serving.h"

#include "core/text.h"

#include <optional>

namespace ws::core {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The path below the asset origin, or nothing when the address is not under that origin.
// Scheme and host compare without regard to case, as they do in any address; the origin must
// be followed by the path or by nothing, so that `wsasset://localhost.example` is not taken
// for `wsasset://localhost`.
std::optional<std::string_view> path_below_origin(std::string_view uri, std::string_view origin) {
    while (!origin.empty() && origin.back() == '/')
        origin.remove_suffix(1);
    if (origin.empty() || !starts_with_ignoring_case(uri, origin))
        return std::nullopt;
    std::string_view rest = uri.substr(origin.size());
    if (!rest.empty() && rest.front() != '/')
        return std::nullopt;
    return rest;
}

// Decodes %XY escapes. A broken escape, or one that decodes to NUL, makes the whole path
// unusable: no key holds such bytes, and a NUL would cut the path short wherever it is
// passed on as a C string.
std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size())
            return std::nullopt;
        const int high = hex_value(text[i + 1]);
        const int low = hex_value(text[i + 2]);
        if (high < 0 || low < 0)
            return std::nullopt;
        const char byte = static_cast<char>(high * 16 + low);
        if (byte == '\0')
            return std::nullopt;
        out += byte;
        i += 2;
    }
    return out;
}

std::string_view extension_of(std::string_view key) {
    const std::size_t slash = key.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return {};
    return name.substr(dot + 1);
}

std::string content_type_for(std::string_view key) {
    std::string extension(extension_of(key));
    for (char& c : extension)
        c = ascii_lower(c);

    struct Type {
        std::string_view extension;
        std::string_view media_type;
    };
    static constexpr Type types[] = {
        {"html", "text/html"},      {"htm", "text/html"},         {"js", "text/javascript"},
        {"mjs", "text/javascript"}, {"css", "text/css"},          {"json", "application/json"},
        {"svg", "image/svg+xml"},   {"png", "image/png"},         {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},     {"gif", "image/gif"},         {"webp", "image/webp"},
        {"ico", "image/x-icon"},    {"txt", "text/plain"},        {"woff", "font/woff"},
        {"woff2", "font/woff2"},    {"wasm", "application/wasm"},
    };
    for (const Type& type : types) {
        if (type.extension == extension)
            return std::string(type.media_type);
    }
    return "application/octet-stream";
}

// Origins are compared as written, scheme and host without regard to case, and a trailing
// slash of the configured origin does not count.
bool same_origin_text(std::string_view requester, std::string_view origin) {
    while (!origin.empty() && origin.back() == '/')
        origin.remove_suffix(1);
    return !origin.empty() && requester.size() == origin.size() &&
           starts_with_ignoring_case(requester, origin);
}

} // namespace

AssetResponse serve_asset(const AssetTable& table, std::string_view asset_origin,
                          std::string_view request_uri, std::string_view requester_origin) {
    const AssetResponse not_found;

    const std::size_t cut = request_uri.find_first_of("?#");
    if (cut != std::string_view::npos)
        request_uri = request_uri.substr(0, cut);

    const auto raw_path = path_below_origin(request_uri, asset_origin);
    if (!raw_path)
        return not_found;
    auto path = percent_decode(*raw_path);
    if (!path)
        return not_found;

    const std::size_t first = path->find_first_not_of('/');
    const std::string key =
        "/" + (first == std::string::npos ? std::string() : path->substr(first));

    auto content = table.lookup(key);
    if (!content)
        return not_found;

    AssetResponse response;
    response.status = 200;
    response.headers.emplace_back("Content-Type", content_type_for(key));
    // Only the client's own pages may read its files across origins; a foreign page's request
    // gets the files as the web gives any cross-origin answer, unreadable to its script.
    if (same_origin_text(requester_origin, asset_origin))
        response.headers.emplace_back("Access-Control-Allow-Origin", std::string(asset_origin));
    response.body = std::move(*content);
    return response;
}

} // namespace ws::core
