#include "gtk/gtk_website_data.h"

#include "core/website_data.h"

#include <glib/gstdio.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <sys/stat.h>

namespace ws::gtk {
namespace {

// Makes the folder and any missing parents private, and narrows an existing one of ours to the
// owner: website data holds the service's login.
Result<std::string> private_folder(const char* base, const std::string& name) {
    std::string path = std::string(base) + "/" + name;
    if (g_mkdir_with_parents(path.c_str(), 0700) != 0)
        return error("cannot make the folder " + path + ": " + std::strerror(errno));
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return error(path + " is not a folder");
    if ((info.st_mode & 0077) != 0 && g_chmod(path.c_str(), 0700) != 0)
        return error("cannot make the folder " + path + " private: " + std::strerror(errno));
    return path;
}

struct Removal {
    std::vector<std::string> kept_hosts;
};

void on_removed(GObject* source, GAsyncResult* result, gpointer) {
    g_autoptr(GError) failure = nullptr;
    if (!webkit_website_data_manager_remove_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result,
                                                   &failure))
        g_warning("website data of other sites could not be removed: %s", failure->message);
}

void on_cookie_deleted(GObject* source, GAsyncResult* result, gpointer) {
    g_autoptr(GError) failure = nullptr;
    if (!webkit_cookie_manager_delete_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result,
                                                    &failure))
        g_warning("a cookie of another host could not be removed: %s", failure->message);
}

void on_cookies_listed(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Removal> removal(static_cast<Removal*>(data));
    auto* manager = WEBKIT_COOKIE_MANAGER(source);
    g_autoptr(GError) failure = nullptr;
    GList* cookies = webkit_cookie_manager_get_all_cookies_finish(manager, result, &failure);
    if (failure) {
        g_warning("cookies could not be listed: %s", failure->message);
        return;
    }
    for (GList* item = cookies; item; item = item->next) {
        auto* cookie = static_cast<SoupCookie*>(item->data);
        const char* domain = soup_cookie_get_domain(cookie);
        if (!domain || !core::cookie_kept_for(domain, removal->kept_hosts))
            webkit_cookie_manager_delete_cookie(manager, cookie, nullptr, on_cookie_deleted,
                                                nullptr);
    }
    g_list_free_full(cookies, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
}

void on_fetched(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Removal> removal(static_cast<Removal*>(data));
    auto* manager = WEBKIT_WEBSITE_DATA_MANAGER(source);
    g_autoptr(GError) failure = nullptr;
    g_autolist(WebKitWebsiteData) records =
        webkit_website_data_manager_fetch_finish(manager, result, &failure);
    if (failure) {
        g_warning("website data could not be listed: %s", failure->message);
        return;
    }
    // Borrows its records from the full list; the removal copies what it needs before it returns.
    g_autoptr(GList) foreign = nullptr;
    for (GList* item = records; item; item = item->next) {
        auto* record = static_cast<WebKitWebsiteData*>(item->data);
        const char* name = webkit_website_data_get_name(record);
        if (!name || !core::website_data_kept_for(name, removal->kept_hosts))
            foreign = g_list_prepend(foreign, record);
    }
    if (foreign)
        webkit_website_data_manager_remove(manager, WEBKIT_WEBSITE_DATA_ALL, foreign, nullptr,
                                           on_removed, nullptr);
}

} // namespace

Result<WebsiteDataFolders> website_data_folders(const std::string& identifier) {
    // The engine makes the folders and files of its storage, caches and cookies with the usual
    // 0755 and 0644; they hold the service's login, and their parent's mode is all that would
    // keep them from the machine's other users. Set before the engine starts a process.
    umask(S_IRWXG | S_IRWXO);
    if (!core::is_plain_folder_name(identifier))
        return error("the application identifier \"" + identifier + "\" is no folder name");
    auto data = private_folder(g_get_user_data_dir(), identifier);
    if (!data)
        return error(data.message());
    auto cache = private_folder(g_get_user_cache_dir(), identifier);
    if (!cache)
        return error(cache.message());
    return WebsiteDataFolders{std::move(data).value(), std::move(cache).value()};
}

void remove_foreign_website_data(WebKitWebsiteDataManager* manager, WebKitCookieManager* cookies,
                                 std::vector<std::string> kept_hosts) {
    // The engine keeps cookies by registrable domain as well, so the other hosts of a kept
    // host's domain keep theirs through the removal below; those the kept hosts are never sent
    // go one by one.
    webkit_cookie_manager_get_all_cookies(cookies, nullptr, on_cookies_listed,
                                          new Removal{kept_hosts});
    auto* removal = new Removal{std::move(kept_hosts)};
    webkit_website_data_manager_fetch(manager, WEBKIT_WEBSITE_DATA_ALL, nullptr, on_fetched,
                                      removal);
}

} // namespace ws::gtk
