/*
 * Builds the toplevel and ties its GTK signals to the window object. The constructor fills the
 * box, takes over the description, connects the signals and realizes the window, and only then
 * applies state and position, which need a native surface. Showing comes last, so that the map
 * handler is already connected.
 */
#include "gtk4/gtk4_window.h"

#include "gtk4/gtk4_engine_guards.h"
#include "gtk4/gtk4_menu.h"
#include "gtk4/gtk4_shell.h"
#include "gtk4/gtk4_toplevel.h"

#include <utility>

namespace ws::gtk4 {

WindowHost::WindowHost(Gtk4Shell& shell, const WindowDescription& d)
    : BackendWindow(shell, d) {
    m_window = GTK_WINDOW(gtk_window_new());
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    if (const auto& menu = shell.builder().app_menu()) {
        // The quit callback holds the shell by reference, so the shell must outlive the menu bar.
        m_menu_bar = build_menu_bar(*menu, m_window, shell.record().identity,
                                    [&shell] { shell.quit(); });
        gtk_box_append(GTK_BOX(box), m_menu_bar);
    }
    m_views.place_in(GTK_BOX(box), m_window);
    gtk_window_set_child(m_window, box);

    apply_description(d);
    // Centering wins over a position given in the same description.
    if (d.center)
        m_center_on_map = true;
    else if (auto at = position_of(d))
        m_position = std::pair{static_cast<int>(at->x), static_cast<int>(at->y)};

    keep_toolkit_inspector_off(m_window);
    g_signal_connect(m_window, "close-request", G_CALLBACK(on_close_request), this);
    g_signal_connect(m_window, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(m_window, "map", G_CALLBACK(on_mapped), this);

    // The native window exists from the start, shown or not.
    gtk_widget_realize(GTK_WIDGET(m_window));
    apply_window_manager_state();
    place();
    shell.audio().watch(view(), m_window);
    shell.sound().follow(view());
    if (d.visible)
        gtk_window_present(m_window);
}

WindowHost::~WindowHost() {
    if (!m_destroyed)
        destroy();
}

// TRUE stops GTK's default handler, which would destroy the window.
gboolean WindowHost::on_close_request(GtkWindow*, gpointer self) {
    return static_cast<WindowHost*>(self)->close_requested() ? TRUE : FALSE;
}

void WindowHost::on_destroy(GtkWidget*, gpointer self) {
    static_cast<WindowHost*>(self)->destroyed();
}

} // namespace ws::gtk4
