#include "gtk/gtk_shell.h"

#include "core/asset_serving.h"
#include "core/heap_trim.h"
#include "core/log.h"
#include "core/url.h"
#include "gtk/gtk_gl.h"
#include "gtk/gtk_website_data.h"
#include "gtk/web_process/bridge_messages.h"

#include <string>

namespace ws {

Error run(AppBuilder builder, StartRecord record) {
    core::fix_heap_thresholds();
    // The shell lives until the process ends: every way out of the loop ends the process, so
    // it is never destroyed while transfer threads or GTK callbacks may still use it.
    // Before the shell and its transfer threads exist, and long before the engine starts.
    gtk::developer_tools::prepare_process();
    auto* shell = new gtk::GtkShell(std::move(builder), std::move(record));
    Error failure = shell->run();
    delete shell;
    return failure;
}

namespace gtk {

GtkShell::GtkShell(AppBuilder builder, StartRecord record)
    : BackendShell(std::move(builder), std::move(record),
                   developer_tools::page_console_detail()) {}

GtkShell::~GtkShell() = default;

Error GtkShell::run() {
    m_instance = start_as_the_only_client(m_record);
    const std::string& identifier = m_record.config.packaging.identifier;
    // Arguments are not ours to read, and GTK is not given any either.
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = g_getenv("DISPLAY");
        return error(std::string("cannot open a display (DISPLAY is ") +
                     (display && *display ? std::string("\"") + display + "\"" : "not set") + ")");
    }

    auto extensions = web_extensions_directory();
    if (!extensions)
        return error(extensions.message());

    set_default_window_icon(identifier);
    if (m_instance)
        m_instance->listen([this](const std::string& token) { m_windows.present_shown(token); });

    // Website data persists in the application's own folders, and only the service's: the
    // data of every other site is removed at each start.
    auto folders = website_data_folders(identifier);
    if (folders) {
        m_context = make_persistent_web_context(folders.value());
        remove_foreign_website_data(m_context.get(), m_session.kept_website_hosts());
    } else {
        g_warning("website data is not kept between runs: %s", folders.message().c_str());
        auto ephemeral = adopt(webkit_website_data_manager_new_ephemeral());
        m_context = make_web_context(ephemeral.get());
    }
    webkit_web_context_set_web_extensions_directory(m_context.get(), extensions.value().c_str());
    serve_client_pages(m_context.get(), on_asset_request, static_cast<BackendShell*>(this));
    // Responses that would become downloads are refused by every window; this catches any
    // download that starts another way.
    g_signal_connect(m_context.get(), "download-started", G_CALLBACK(cancel_download), nullptr);

    // No GtkApplication: its registration on the session bus costs a start some 50 ms, where
    // the lock and socket above cost well under one.
    if (Status opened = m_session.open_configured_windows(); !opened)
        return error(opened.message());
    gtk_main();
    // The loop ended because the last window closed, or Quit was chosen.
    end_process(0);
    return error("unreachable");
}

WebKitWebView* GtkShell::new_unrelated_view(WebKitUserContentManager* content,
                                            WebKitSettings* settings,
                                            WebKitWebsitePolicies* policies) {
    return WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_context.get(),
                                        "user-content-manager", content, "settings", settings,
                                        "website-policies", policies, nullptr));
}

Status GtkShell::create_window(const WindowDescription& description) {
    m_windows.add(description.label, std::make_unique<WindowHost>(*this, description));
    return {};
}

void GtkShell::quit() { gtk_main_quit(); }

} // namespace gtk
} // namespace ws
