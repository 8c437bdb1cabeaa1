#include "gtk4/gtk4_window.h"

#include "gtk4/gtk4_engine_guards.h"
#include "gtk4/gtk4_menu.h"
#include "gtk4/gtk4_shell.h"
#include "gtk4/gtk4_toplevel.h"

#include <utility>

namespace ws::gtk4 {

WindowHost::WindowHost(Gtk4Shell& shell, const WindowDescription& d)
    : WindowRequests(d), m_shell(shell), m_label(d.label), m_views(shell, d) {
    m_window = GTK_WINDOW(gtk_window_new());
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    if (const auto& menu = shell.builder().app_menu()) {
        m_menu_bar = build_menu_bar(*menu, m_window, shell.record().identity,
                                    [&shell] { shell.quit(); });
        gtk_box_append(GTK_BOX(box), m_menu_bar);
    }
    m_views.place_in(GTK_BOX(box), m_window);
    gtk_window_set_child(m_window, box);

    apply_description(d);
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

Status WindowHost::evaluate_script(const std::string& script) {
    if (m_destroyed)
        return error("the window is closing");
    m_views.evaluate_script(script);
    return {};
}

gboolean WindowHost::on_close_request(GtkWindow*, gpointer data) {
    auto* self = static_cast<WindowHost*>(data);
    return self->m_shell.session().close_requested(self->m_label) ? TRUE : FALSE;
}

void WindowHost::on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<WindowHost*>(data);
    self->m_destroyed = true;
    self->m_views.close();
    self->m_views.drop_kept_view();
    self->m_shell.window_destroyed(self->m_label);
}

void WindowHost::destroy() {
    if (m_destroyed)
        return;
    m_destroyed = true;
    m_views.close();
    gtk_window_destroy(m_window);
}

} // namespace ws::gtk4
