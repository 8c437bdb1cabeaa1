#include "gtk4/gtk4_shell.h"

#include "core/heap_trim.h"
#include "core/log.h"
#include "gtk/engine_dialogs.h"
#include "gtk/gtk_gl.h"
#include "gtk/gtk_memory_limit.h"
#include "gtk/gtk_website_data.h"
#include "gtk4/gtk4_toplevel.h"

#include <string>

namespace ws {

Error run(AppBuilder builder, StartRecord record) {
    core::fix_heap_thresholds();
    // The shell lives until the process ends: every way out of the loop ends the process, so
    // it is never destroyed while worker threads or GTK callbacks may still use it.
    // Before the shell and its worker threads exist, and long before the engine starts.
    gtk::remove_inspector_switches();
    auto* shell = new gtk4::Gtk4Shell(std::move(builder), std::move(record));
    Error failure = shell->run();
    delete shell;
    return failure;
}

namespace gtk4 {
namespace {

using gtk::adopt;
using gtk::end_process;
using gtk::GPtr;

// A network session whose cookies, storage, caches and service workers persist in `folders`;
// cookies of third parties are refused. The proxy is the desktop's, as GIO resolves it.
GPtr<WebKitNetworkSession> make_persistent_network_session(const gtk::WebsiteDataFolders& folders) {
    auto session = adopt(webkit_network_session_new(folders.data.c_str(), folders.cache.c_str()));
    // Intelligent tracking prevention stays off: it would cap the script-written storage of a
    // site the user has not clicked for a week, and a shop's player may run untouched for
    // longer than that. Third parties are kept out by the cookie policy and the removal of
    // every other site's data instead.
    webkit_network_session_set_itp_enabled(session.get(), FALSE);
    WebKitCookieManager* cookies = webkit_network_session_get_cookie_manager(session.get());
    const std::string cookie_file = folders.data + "/cookies.sqlite";
    webkit_cookie_manager_set_persistent_storage(cookies, cookie_file.c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    webkit_cookie_manager_set_accept_policy(cookies, WEBKIT_COOKIE_POLICY_ACCEPT_NO_THIRD_PARTY);
    return session;
}

std::string display_variable(const char* name) {
    const char* value = g_getenv(name);
    return value && *value ? std::string("\"") + value + "\"" : "not set";
}

} // namespace

Gtk4Shell::Gtk4Shell(AppBuilder builder, StartRecord record)
    : BackendShell(std::move(builder), std::move(record), core::LogLevel::debug) {}

Gtk4Shell::~Gtk4Shell() = default;

Error Gtk4Shell::run() {
    m_instance = gtk::start_as_the_only_client(m_record);
    const std::string& identifier = m_record.config.packaging.identifier;
    // GTK 4 reads no arguments; it opens a Wayland display where there is one, X otherwise.
    if (!gtk_init_check()) {
        std::string why = "cannot open a display (DISPLAY is " + display_variable("DISPLAY");
        if (g_getenv("WAYLAND_DISPLAY"))
            why += ", WAYLAND_DISPLAY is " + display_variable("WAYLAND_DISPLAY");
        return error(why + ")");
    }

    auto extensions = gtk::web_extensions_directory();
    if (!extensions)
        return error(extensions.message());

    gtk::set_default_window_icon(identifier);
    if (m_instance)
        m_instance->listen([this](const std::string& token) { m_windows.present_shown(token); });

    // Website data persists in the application's own folders, and only the service's: the
    // data of every other site is removed at each start.
    auto folders = gtk::website_data_folders(identifier);
    if (folders) {
        m_network = make_persistent_network_session(folders.value());
        gtk::remove_foreign_website_data(
            webkit_network_session_get_website_data_manager(m_network.get()),
            webkit_network_session_get_cookie_manager(m_network.get()),
            m_session.kept_website_hosts());
    } else {
        g_warning("website data is not kept between runs: %s", folders.message().c_str());
        m_network = adopt(webkit_network_session_new_ephemeral());
    }
    {
        g_autoptr(WebKitMemoryPressureSettings) memory = gtk::web_process_memory_settings();
        m_context = adopt(WEBKIT_WEB_CONTEXT(
            g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", memory, nullptr)));
    }
    webkit_web_context_set_web_process_extensions_directory(m_context.get(),
                                                            extensions.value().c_str());
    gtk::serve_client_pages(m_context.get(), on_asset_request, static_cast<BackendShell*>(this));
    // Responses that would become downloads are refused by every window; this catches any
    // download that starts another way.
    g_signal_connect(m_network.get(), "download-started", G_CALLBACK(gtk::cancel_download),
                     nullptr);

    // No GtkApplication, as on GTK 3: its registration on the session bus costs a start, where
    // the lock and socket above cost well under a millisecond.
    m_loop.reset(g_main_loop_new(nullptr, FALSE));
    if (Status opened = m_session.open_configured_windows(); !opened)
        return error(opened.message());
    g_main_loop_run(m_loop.get());
    // The loop ended because the last window closed, or Quit was chosen.
    end_process(0);
    return error("unreachable");
}

WebKitWebView* Gtk4Shell::new_unrelated_view(WebKitUserContentManager* content,
                                             WebKitSettings* settings,
                                             WebKitWebsitePolicies* policies) {
    return WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_context.get(),
                                        "network-session", m_network.get(),
                                        "user-content-manager", content, "settings", settings,
                                        "website-policies", policies, nullptr));
}

Status Gtk4Shell::create_window(const WindowDescription& description) {
    m_windows.add(description.label, std::make_unique<WindowHost>(*this, description));
    return {};
}

void Gtk4Shell::quit() {
    if (m_loop)
        g_main_loop_quit(m_loop.get());
}

} // namespace gtk4
} // namespace ws
