// One window of the GTK 4 backend: a toplevel with the menu bar above the window's view.
#pragma once

#include "core/platform.h"
#include "gtk/gtk_view_slot.h"
#include "gtk/backend_window.h"
#include "windowshell/window_description.h"

#include <optional>
#include <string>
#include <utility>

namespace ws::gtk4 {

class Gtk4Shell;

// The toplevel of one window, its queries and changes, and the place of its view.
class WindowHost final : public gtk::BackendWindow {
public:
    // Makes the window and its view; nothing is loaded until load() is called.
    WindowHost(Gtk4Shell& shell, const WindowDescription& description);
    ~WindowHost();
    WindowHost(const WindowHost&) = delete;
    WindowHost& operator=(const WindowHost&) = delete;

private:
    static gboolean on_close_request(GtkWindow*, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);
    static void on_mapped(GtkWidget*, gpointer self);
    // The window manager's side of the window, set again whenever its surface is mapped.
    void apply_window_manager_state();
    void apply_size_limits();
    void center_on_monitor();
    // Puts the window where it was asked to be, on a display where windows choose.
    void place();

    // gtk::BackendWindow
    double menu_height() const override;
    bool center() override;
    void move_to(int x, int y) override;
    void resize_to(int width, int height) override;
    void window_manager_fields_changed() override { apply_window_manager_state(); }
    void size_limits_changed() override { apply_size_limits(); }

    GtkWidget* m_menu_bar = nullptr;
    // Where the window was asked to be, kept for the next map: a window that is hidden and
    // shown again comes back where it was put.
    std::optional<std::pair<int, int>> m_position;
    bool m_center_on_map = false;
};

} // namespace ws::gtk4
