// The WebKitGTK backend: the application's engine context, its windows and the desktop calls.
#pragma once

#include "core/platform.h"
#include "gtk/backend_shell.h"
#include "gtk/developer_tools.h"
#include "gtk/gobject_ptr.h"
#include "gtk/gtk_single_instance.h"
#include "gtk/gtk_window.h"
#include "windowshell/builder.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ws::gtk {

class GtkShell final : public BackendShell<WindowHost> {
public:
    GtkShell(AppBuilder builder, StartRecord record);
    ~GtkShell() override;

    // Runs the application; returns only when it could not start.
    Error run();

    // core::Platform: what GTK 3 does its own way
    Status create_window(const WindowDescription& description) override;
    Status clipboard_write_text(const std::string& text) override;
    void clipboard_read_text(std::function<void(std::optional<std::string>)> done) override;

    // core::SessionBackend
    void quit() override;

    // ViewShell
    void configure_developer_extras(WebKitSettings* settings) override {
        developer_tools::configure(settings);
    }
    WebKitWebView* new_unrelated_view(WebKitUserContentManager* content, WebKitSettings* settings,
                                      WebKitWebsitePolicies* policies) override;

private:
    GPtr<WebKitWebContext> m_context;
    std::unique_ptr<SingleInstance> m_instance;
};

} // namespace ws::gtk
