// Which website data the client keeps between runs, and under which folder name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ws::core {

// True for a name that is one plain folder: not empty, not "." or "..", no slash, no control
// character. The application's identifier names its folders only when it is one.
bool is_plain_folder_name(std::string_view name);

// True when the engine's record named `name` may stay. The engine names a record by the site it
// holds data for: a host, or the registrable domain that groups a host with its neighbours
// ("example.com" for "app.example.com"). A record stays when it is a kept host itself, or the
// group a kept host falls in; the client's own asset origin is kept by its host name.
bool website_data_kept_for(std::string_view name, const std::vector<std::string>& kept_hosts);

} // namespace ws::core
