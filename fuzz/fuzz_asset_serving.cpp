// Requests to the asset origin with arbitrary addresses and requester origins, served from the
// client's real asset table.
#include "embedded_assets.h"
#include "fuzz_check.h"

#include "core/asset_serving.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using ritmo::fuzz::fail;
using ritmo::fuzz::require;

// The backend's asset origin, repeated here because the backend's header brings GTK with it.
constexpr std::string_view asset_origin = "wsasset://localhost";

// One expected answer: the path that must find it, the Content-Type it must carry and its exact
// bytes. The two views point at string literals, so only the content is owned here.
struct File {
    std::string_view key;
    std::string_view media_type;
    std::string content;
};

struct Files {
    File loader;
    File script;
};

// Decoded on the first call and kept for the whole run, so that each input is compared with the
// same bytes without looking the table up again.
const Files& files() {
    static const Files decoded = [] {
        const ws::AssetTable& table = ritmo::embedded_assets();
        auto loader = table.lookup("/loader.html");
        auto script = table.lookup("/main.js");
        if (!loader || !script)
            fail("the asset table holds /loader.html and /main.js");
        return Files{{"/loader.html", "text/html", std::move(*loader)},
                     {"/main.js", "text/javascript", std::move(*script)}};
    }();
    return decoded;
}

// Folds only A-Z, whatever the locale. The length test comes first because the loop indexes both
// views by the size of the first.
bool same_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    const auto lower = [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

// A lone CR or a lone LF counts too, not just the pair.
bool has_line_break(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

} // namespace

// Decoding here makes a table that lacks a file fail at startup, before an input could be blamed
// for it.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)files();
    return 0;
}

// The input is the requested address, a line feed, and the requester's origin (which may hold
// further line breaks of its own).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('\n');
    const std::string_view uri = input.substr(0, split);
    // Without a line feed `split` is npos, and npos + 1 wraps to 0, which would make the whole
    // input the requester as well as the address. Such an input gets an empty requester instead.
    const std::string_view requester =
        split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

    const auto response =
        ws::core::serve_asset(ritmo::embedded_assets(), asset_origin, uri, requester);

    require(response.status == 200 || response.status == 404, "the status is 200 or 404", input);
    const std::string* content_type = nullptr;
    bool allowed = false;
    for (const auto& [name, value] : response.headers) {
        require(name != "Content-Security-Policy", "no response carries a content-security policy",
                input);
        require(!has_line_break(name) && !has_line_break(value),
                "no header carries a line break", name + ": " + value);
        if (name == "Content-Type")
            content_type = &value;
        if (name == "Access-Control-Allow-Origin") {
            allowed = true;
            require(value == asset_origin, "the only origin ever allowed is the asset origin",
                    value);
        }
    }
    if (response.status == 200)
        require(allowed == same_ignoring_case(requester, asset_origin),
                "a served file allows the asset origin across origins, and no other requester",
                input);

    if (response.status == 404) {
        require(response.body.empty() && !content_type,
                "a 404 has an empty body and no Content-Type", input);
    } else {
        // The body itself tells which file was served, and the media type is then checked against
        // that file, so a script sent as text/html fails.
        const Files& f = files();
        const File* served = response.body == f.loader.content   ? &f.loader
                             : response.body == f.script.content ? &f.script
                                                                 : nullptr;
        require(served, "a 200 serves one of the two files byte for byte", input);
        require(content_type && *content_type == served->media_type,
                "a served file has its own Content-Type", input);
    }

    // The two keys under the origin, with any query or fragment, are always found.
    if (uri.starts_with(asset_origin)) {
        const std::string_view rest = uri.substr(asset_origin.size());
        const std::string_view path = rest.substr(0, rest.find_first_of("?#"));
        if (path == files().loader.key || path == files().script.key)
            require(response.status == 200, "each key is served under the asset origin", input);
    }
    return 0;
}
