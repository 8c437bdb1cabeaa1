// The website data the web engine keeps between runs, and the GTK 3 engine's context that keeps it.
#pragma once

#include "gtk/gobject_ptr.h"
#include "windowshell/result.h"
#include "gtk/engine_api.h"

#include <string>
#include <vector>

namespace ws::gtk {

// The folders the engine keeps website data in: the application's own, named by its identifier,
// under the user's data and cache directories.
struct WebsiteDataFolders {
    std::string data;
    std::string cache;
};

// The folders for this identifier, made private (0700) if they are not there yet. An identifier
// that is no single plain folder name is refused, so it can never point elsewhere. Everything
// the client and the engine's processes (started later, they inherit it) make from then on is
// the user's alone as well, in these folders and anywhere else.
Result<WebsiteDataFolders> website_data_folders(const std::string& identifier);

// A GTK 3 web context whose cookies, storage, caches and service workers persist in `folders`;
// cookies of third parties are refused.
GPtr<WebKitWebContext> make_persistent_web_context(const WebsiteDataFolders& folders);
// The GTK 3 engine's web context on this website data, with the client's memory limit for its
// web processes.
GPtr<WebKitWebContext> make_web_context(WebKitWebsiteDataManager* manager);

// Removes, in the background, every record of website data (cookies, storage, caches, service
// workers) whose site is none of the kept hosts, and every cookie that no kept host is sent.
void remove_foreign_website_data(WebKitWebsiteDataManager* manager, WebKitCookieManager* cookies,
                                 std::vector<std::string> kept_hosts);

// The same for a GTK 3 web context's data.
void remove_foreign_website_data(WebKitWebContext* context, std::vector<std::string> kept_hosts);

} // namespace ws::gtk
