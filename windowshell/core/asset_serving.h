// Answers the web views' requests to the asset origin from the asset table.
#pragma once

#include "windowshell/asset_table.h"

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

// `request_uri` is the full address requested (asset origin, path, maybe query and fragment);
// `requester_origin` is the origin of the document committed in the window that made the
// request; only the asset origin itself is answered with a cross-origin grant. Every request
// decodes its entry again: nothing decoded is kept.
AssetResponse serve_asset(const AssetTable& table, std::string_view asset_origin,
                          std::string_view request_uri, std::string_view requester_origin);

} // namespace ws::core
