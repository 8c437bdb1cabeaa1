// Answers the web views' requests to the asset origin from the asset table.
#pragma once

#include "windowshell/asset_table.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ws::core {

struct AssetResponse {
    int status = 404;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// Serves one asset table under one origin. An entry is decoded the first time it is served
// and its bytes kept from then on: the loader's two files are asked for on every load of the
// loader page (and a page may fetch them in a loop), and decoding them again costs a request
// more than everything else it does. Only what has been served is kept, a few kilobytes.
// Main thread only.
class AssetServer {
public:
    AssetServer(const AssetTable& table, std::string_view asset_origin);

    // `request_uri` is the full address requested (asset origin, path, maybe query and
    // fragment); `requester_origin` is the origin of the document committed in the window that
    // made the request; only the asset origin itself is answered with a cross-origin grant.
    AssetResponse serve(std::string_view request_uri, std::string_view requester_origin);

private:
    // The decoded bytes of the entry with this key, decoding it on its first request; nothing
    // when the key is absent or its stream does not decode.
    const std::string* decoded(std::string_view key);

    // A copy of the table's view of its entries, so that the slots below always match it.
    const AssetTable m_table;
    std::string m_origin;
    // One slot per entry of the table, empty until the entry has been served.
    std::vector<std::optional<std::string>> m_decoded;
};

} // namespace ws::core
