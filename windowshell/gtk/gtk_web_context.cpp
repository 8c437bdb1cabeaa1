// The GTK 3 engine's web context, with website data kept in the application's folders.
#include "gtk/gtk_memory_limit.h"
#include "gtk/gtk_website_data.h"

namespace ws::gtk {

GPtr<WebKitWebContext> make_web_context(WebKitWebsiteDataManager* manager) {
    g_autoptr(WebKitMemoryPressureSettings) memory = web_process_memory_settings();
    return adopt(WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager",
                                                 manager, "memory-pressure-settings", memory,
                                                 nullptr)));
}

GPtr<WebKitWebContext> make_persistent_web_context(const WebsiteDataFolders& folders) {
    auto manager = adopt(WEBKIT_WEBSITE_DATA_MANAGER(
        g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", folders.data.c_str(),
                     "base-cache-directory", folders.cache.c_str(), nullptr)));
    // Intelligent tracking prevention stays off: it would cap the script-written storage of a
    // site the user has not clicked for a week, and a shop's player may run untouched for
    // longer than that. Third parties are kept out by the cookie policy and the removal of
    // every other site's data instead.
    webkit_website_data_manager_set_itp_enabled(manager.get(), FALSE);
    WebKitCookieManager* cookies = webkit_website_data_manager_get_cookie_manager(manager.get());
    const std::string cookie_file = folders.data + "/cookies.sqlite";
    webkit_cookie_manager_set_persistent_storage(cookies, cookie_file.c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    webkit_cookie_manager_set_accept_policy(cookies, WEBKIT_COOKIE_POLICY_ACCEPT_NO_THIRD_PARTY);
    return make_web_context(manager.get());
}

void remove_foreign_website_data(WebKitWebContext* context, std::vector<std::string> kept_hosts) {
    WebKitWebsiteDataManager* manager = webkit_web_context_get_website_data_manager(context);
    remove_foreign_website_data(manager, webkit_website_data_manager_get_cookie_manager(manager),
                                std::move(kept_hosts));
}

} // namespace ws::gtk
