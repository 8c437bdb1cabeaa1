// One window of the GTK 4 backend: a toplevel with the menu bar above the window's view.
#pragma once

#include "core/platform.h"
#include "gtk/gtk_view_slot.h"
#include "windowshell/window_description.h"

#include <optional>
#include <string>
#include <utility>

namespace ws::gtk4 {

class Gtk4Shell;

// The toplevel of one window, its queries and changes, and the place of its view.
class WindowHost {
public:
    // Makes the window and its view; nothing is loaded until load() is called.
    WindowHost(Gtk4Shell& shell, const WindowDescription& description);
    ~WindowHost();
    WindowHost(const WindowHost&) = delete;
    WindowHost& operator=(const WindowHost&) = delete;

    const std::string& label() const { return m_label; }
    GtkWindow* window() const { return m_window; }
    gtk::ViewSlot& views() { return m_views; }
    WebKitWebView* view() const { return m_views.view(); }
    // Runs the script in the view's committed document now.
    Status evaluate_script(const std::string& script);
    Result<nlohmann::json> query(core::WindowQuery query);
    Status change(core::WindowChange change, const core::WindowChangeArgs& args);
    // Ends the window without asking its page.
    void destroy();

private:
    static gboolean on_close_request(GtkWindow*, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);
    static void on_mapped(GtkWidget*, gpointer self);
    // The window manager's side of the window, set again whenever its surface is mapped.
    void apply_window_manager_state();
    void apply_size_limits();
    void center();
    // Puts the window where it was asked to be, on a display where windows choose.
    void place();
    std::optional<std::pair<int, int>> outer_size(const std::optional<SizeLimit>& limit) const;
    double menu_height() const;

    Gtk4Shell& m_shell;
    std::string m_label;
    gtk::ViewSlot m_views;
    GtkWindow* m_window = nullptr; // owned by GTK's list of toplevels
    GtkWidget* m_menu_bar = nullptr;
    bool m_destroyed = false;
    std::optional<SizeLimit> m_min_size; // page sizes, without the menu bar
    std::optional<SizeLimit> m_max_size;
    // Where the window was asked to be, kept for the next map: a window that is hidden and
    // shown again comes back where it was put.
    std::optional<std::pair<int, int>> m_position;
    bool m_center_on_map = false;
    Theme m_theme;
    bool m_always_on_top;
    bool m_skip_taskbar;
    bool m_maximizable;
    bool m_minimizable;
    bool m_resizable;
    bool m_closable;
};

} // namespace ws::gtk4
