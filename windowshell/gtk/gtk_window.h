// One window of the WebKitGTK backend: a toplevel with the menu bar above the window's view.
#pragma once

#include "core/platform.h"
#include "gtk/gtk_view_slot.h"
#include "gtk/backend_window.h"
#include "windowshell/window_description.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <utility>

namespace ws::gtk {

class GtkShell;

// The toplevel of one window, its queries and changes, and the place of its view.
class WindowHost final : public BackendWindow {
public:
    // Makes the window and its view; nothing is loaded until the session asks.
    WindowHost(GtkShell& shell, const WindowDescription& description);
    ~WindowHost();
    WindowHost(const WindowHost&) = delete;
    WindowHost& operator=(const WindowHost&) = delete;

private:
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);
    void apply_functions();
    void apply_size_limits();
    void apply_theme();

    // BackendWindow
    double menu_height() const override;
    bool center() override;
    void move_to(int x, int y) override;
    void resize_to(int width, int height) override;
    void window_manager_fields_changed() override { apply_functions(); }
    void size_limits_changed() override { apply_size_limits(); }

    GtkWidget* m_menu_bar = nullptr;
};

} // namespace ws::gtk
