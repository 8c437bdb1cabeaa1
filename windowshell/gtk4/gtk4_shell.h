// The GTK 4 backend: the engine's context and network session, the windows and the desktop calls.
#pragma once

#include "core/platform.h"
#include "gtk/backend_shell.h"
#include "gtk/gobject_ptr.h"
#include "gtk/gtk_single_instance.h"
#include "gtk4/gtk4_window.h"
#include "windowshell/builder.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ws::gtk4 {

class Gtk4Shell final : public gtk::BackendShell<WindowHost> {
public:
    Gtk4Shell(AppBuilder builder, StartRecord record);
    ~Gtk4Shell() override;

    // Runs the application; returns only when it could not start.
    Error run();

    // core::Platform: what GTK 4 does its own way
    Status create_window(const WindowDescription& description) override;
    Status clipboard_write_text(const std::string& text) override;
    void clipboard_read_text(std::function<void(std::optional<std::string>)> done) override;

    // core::SessionBackend
    void quit() override;

    // gtk::ViewShell. The GTK 4 client has no development build.
    void configure_developer_extras(WebKitSettings* settings) override {
        webkit_settings_set_enable_developer_extras(settings, FALSE);
    }
    WebKitWebView* new_unrelated_view(WebKitUserContentManager* content, WebKitSettings* settings,
                                      WebKitWebsitePolicies* policies) override;

private:
    gtk::GPtr<WebKitWebContext> m_context;
    gtk::GPtr<WebKitNetworkSession> m_network;
    gtk::GOwned<GMainLoop, g_main_loop_unref> m_loop;
    std::unique_ptr<gtk::SingleInstance> m_instance;
};

} // namespace ws::gtk4
