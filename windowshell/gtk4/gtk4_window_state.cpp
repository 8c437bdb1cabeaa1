// What a GTK 4 window asks of the window manager, and the changes it makes its own way.
#include "gtk4/gtk4_shell.h"
#include "gtk4/gtk4_toplevel.h"
#include "gtk4/gtk4_window.h"
#include "gtk/toolkit_calls.h"

#include <algorithm>

namespace ws::gtk4 {

double WindowHost::menu_height() const {
    if (!m_menu_bar)
        return 0;
    int minimum = 0, natural = 0;
    gtk_widget_measure(m_menu_bar, GTK_ORIENTATION_VERTICAL, -1, &minimum, &natural, nullptr,
                       nullptr);
    return natural;
}

void WindowHost::apply_size_limits() {
    // GTK 4 has no size hints of a window's own: its smallest size is its content's, so the
    // view asks for the page's smallest size, and no largest size can be set. A fixed window's
    // view asks for its whole size instead (see the constructor).
    // A fixed window is as large as it is.
    if (!m_resizable) {
        int w = 0, h = 0;
        gtk_window_get_default_size(m_window, &w, &h);
        set_max_size(m_window, std::pair{w, h});
        return;
    }
    set_max_size(m_window, outer_size(m_max_size));
    const int width = m_min_size ? static_cast<int>(m_min_size->width) : -1;
    const int height = m_min_size ? static_cast<int>(m_min_size->height) : -1;
    gtk_widget_set_size_request(GTK_WIDGET(view()), width, height);
}

void WindowHost::apply_window_manager_state() {
    apply_size_limits();
    set_window_functions(m_window, {m_resizable, m_minimizable, m_maximizable, m_closable});
    set_keep_above(m_window, m_always_on_top);
    set_skip_taskbar(m_window, m_skip_taskbar);
    set_theme_variant(m_window, m_theme);
}

void WindowHost::on_mapped(GtkWidget*, gpointer data) {
    auto* self = static_cast<WindowHost*>(data);
    // GTK writes some of the window's properties itself whenever it maps it, the theme variant
    // among them, so ours are written again after each map; a position is the window's own
    // request, as no window manager places a GTK 4 window where it asks.
    self->apply_window_manager_state();
    self->place();
}

void WindowHost::place() {
    // Placed before the window is first mapped, so that it appears where it belongs.
    if (std::exchange(m_center_on_map, false))
        center_on_monitor();
    else if (m_position)
        move_window(m_window, m_position->first, m_position->second);
}

void WindowHost::center_on_monitor() {
    GdkMonitor* monitor = gtk::current_monitor(m_window);
    if (!monitor)
        return;
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    int w = 0, h = 0;
    gtk_window_get_default_size(m_window, &w, &h);
    const int x = area.x + (area.width - w) / 2;
    const int y = area.y + (area.height - h) / 2;
    m_position = std::pair{x, y};
    if (move_window(m_window, x, y))
        position_asked(x, y);
}

bool WindowHost::center() {
    if (!gtk::current_monitor(m_window))
        return false;
    center_on_monitor();
    return true;
}

void WindowHost::move_to(int x, int y) {
    m_position = std::pair{x, y};
    m_center_on_map = false;
    if (move_window(m_window, x, y))
        position_asked(x, y);
}

void WindowHost::resize_to(int width, int height) {
    // A GTK 4 window's default size is its size while it is neither maximized nor fullscreen:
    // setting it resizes the window.
    gtk_window_set_default_size(m_window, width, height);
    // A window that has been realized and not yet shown is mapped at the size of its surface,
    // not at its default size: the surface takes the new size now.
    if (!gtk_widget_get_mapped(GTK_WIDGET(m_window)))
        resize_native_window(m_window, width, height);
}

} // namespace ws::gtk4
