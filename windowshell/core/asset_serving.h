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

// Serves one asset table under one origin. Every request decodes its entry again and nothing
// decoded is kept: the files are stored compressed to keep the program small, and they are
// asked for once per load of the loader page.
class AssetServer {
public:
    AssetServer(const AssetTable& table, std::string_view asset_origin);

    // `request_uri` is the full address requested (asset origin, path, maybe query and
    // fragment); `requester_origin` is the origin of the document committed in the window that
    // made the request; only the asset origin itself is answered with a cross-origin grant.
    AssetResponse serve(std::string_view request_uri, std::string_view requester_origin) const;

private:
    const AssetTable m_table;
    std::string m_origin;
};

} // namespace ws::core
