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

// True when a cookie stays from one run to the next: one that a kept host is sent. `domain` is
// the cookie's as the engine keeps it, a domain cookie's with a leading dot (it goes to that
// domain and every host below it) and a host-only cookie's without. So a kept host keeps its
// host-only cookies and the domain cookies of its own name and of the domains above it, whoever
// set them (the engine does not record that); the cookies of the other hosts of its registrable
// domain, which it is never sent, go.
bool cookie_kept_for(std::string_view domain, const std::vector<std::string>& kept_hosts);

} // namespace ws::core
