// One window of the WebKitGTK backend: a toplevel with the menu bar above the window's view.
#pragma once

#include "core/platform.h"
#include "gtk/gtk_view_slot.h"
#include "windowshell/window_description.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <utility>

namespace ws::gtk {

class GtkShell;

// The toplevel of one window, its queries and changes, and the place of its view.
class WindowHost {
public:
    // Makes the window and its view; nothing is loaded until the session asks.
    WindowHost(GtkShell& shell, const WindowDescription& description);
    ~WindowHost();
    WindowHost(const WindowHost&) = delete;
    WindowHost& operator=(const WindowHost&) = delete;

    const std::string& label() const { return m_label; }
    GtkWindow* window() const { return m_window; }
    ViewSlot& views() { return m_views; }
    WebKitWebView* view() const { return m_views.view(); }
    // Runs the script in the view's committed document now.
    Status evaluate_script(const std::string& script);
    Result<nlohmann::json> query(core::WindowQuery query);
    Status change(core::WindowChange change, const core::WindowChangeArgs& args);
    // Ends the window without asking its page.
    void destroy();

private:
    static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);
    void apply_functions();
    void apply_size_limits();
    void apply_theme();
    // A page size limit as the window's outer size, the menu bar included.
    std::optional<std::pair<int, int>> outer_size(const std::optional<SizeLimit>& limit) const;
    double menu_height() const;

    GtkShell& m_shell;
    std::string m_label;
    ViewSlot m_views;
    GtkWindow* m_window = nullptr; // owned by GTK's list of toplevels
    GtkWidget* m_menu_bar = nullptr;
    bool m_destroyed = false;
    std::optional<SizeLimit> m_min_size; // page sizes, without the menu bar
    std::optional<SizeLimit> m_max_size;
    // The outer size last asked for, until the window has it.
    std::optional<std::pair<int, int>> m_asked_size;
    Theme m_theme;
    bool m_maximizable;
    bool m_minimizable;
    bool m_resizable;
    bool m_closable;
};

} // namespace ws::gtk
