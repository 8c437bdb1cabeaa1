#include "gtk/gtk_menu.h"
#include "gtk/gtk_shell.h"
#include "gtk/gtk_window.h"
#include "gtk/gtk_x11.h"

#include <algorithm>
#include <tuple>
#include <utility>

namespace ws::gtk {

WindowHost::WindowHost(GtkShell& shell, const WindowDescription& d)
    : BackendWindow(shell, d) {
    m_window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    if (const auto& menu = shell.builder().app_menu()) {
        m_menu_bar = build_menu_bar(*menu, m_window, shell.record().identity);
        gtk_box_pack_start(GTK_BOX(box), m_menu_bar, FALSE, FALSE, 0);
    }
    m_views.place_in(GTK_BOX(box), m_window);
    gtk_container_add(GTK_CONTAINER(m_window), box);
    gtk_widget_show_all(box);

    apply_description(d);
    gtk_window_set_keep_above(m_window, d.always_on_top);
    gtk_window_set_skip_taskbar_hint(m_window, d.skip_taskbar);
    gtk_window_set_accept_focus(m_window, TRUE);
    if (d.center)
        gtk_window_set_position(m_window, GTK_WIN_POS_CENTER);
    else if (auto at = position_of(d))
        gtk_window_move(m_window, static_cast<int>(at->x), static_cast<int>(at->y));

    g_signal_connect(m_window, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(m_window, "destroy", G_CALLBACK(on_destroy), this);
    developer_tools::attach(m_window);

    // The native window exists from the start, shown or not.
    gtk_widget_realize(GTK_WIDGET(m_window));
    apply_functions();
    apply_theme();
    // Where the desktop is asked to stay awake for the page's sound, it is told the native
    // window's handle.
    shell.audio().watch(view(), m_window);
    shell.sound().follow(view());
    if (d.visible)
        gtk_widget_show(GTK_WIDGET(m_window));
}

WindowHost::~WindowHost() {
    if (!m_destroyed)
        destroy();
}

double WindowHost::menu_height() const {
    if (!m_menu_bar)
        return 0;
    int minimum = 0, natural = 0;
    gtk_widget_get_preferred_height(m_menu_bar, &minimum, &natural);
    return natural;
}

void WindowHost::apply_size_limits() {
    // The toolkit takes both limits in one call, so every change sets both again.
    GdkGeometry hints{};
    int mask = 0;
    if (auto min = outer_size(m_min_size)) {
        std::tie(hints.min_width, hints.min_height) = *min;
        mask |= GDK_HINT_MIN_SIZE;
    }
    if (auto max = outer_size(m_max_size)) {
        std::tie(hints.max_width, hints.max_height) = *max;
        mask |= GDK_HINT_MAX_SIZE;
    }
    gtk_window_set_geometry_hints(m_window, nullptr, &hints, static_cast<GdkWindowHints>(mask));
}

void WindowHost::apply_theme() {
    // GTK 3 draws all of a program's windows in one variant of the desktop's theme, and WebKit
    // takes the pages' colour scheme from the same desktop setting; neither has a choice per
    // window. What a window can choose is the variant the window manager draws its frame and
    // title bar in, which it reads from the window's theme variant property. GTK writes that
    // property itself whenever it maps a window, so ours is written again after each map.
    if (m_theme == Theme::none)
        return;
    auto apply = +[](GtkWidget* widget, gpointer data) {
        const auto theme = static_cast<Theme>(GPOINTER_TO_INT(data));
        set_theme_variant(GTK_WINDOW(widget),
                          theme == Theme::dark ? ThemeVariant::dark : ThemeVariant::standard);
    };
    apply(GTK_WIDGET(m_window), GINT_TO_POINTER(static_cast<int>(m_theme)));
    g_signal_connect_after(m_window, "map", G_CALLBACK(apply),
                           GINT_TO_POINTER(static_cast<int>(m_theme)));
}

void WindowHost::apply_functions() {
    GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(m_window));
    if (!native)
        return;
    int functions = GDK_FUNC_MOVE;
    if (m_resizable)
        functions |= GDK_FUNC_RESIZE;
    if (m_minimizable)
        functions |= GDK_FUNC_MINIMIZE;
    if (m_maximizable)
        functions |= GDK_FUNC_MAXIMIZE;
    if (m_closable)
        functions |= GDK_FUNC_CLOSE;
    gdk_window_set_functions(native, static_cast<GdkWMFunction>(functions));
}

gboolean WindowHost::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    return static_cast<WindowHost*>(self)->close_requested() ? TRUE : FALSE;
}

void WindowHost::on_destroy(GtkWidget*, gpointer self) {
    static_cast<WindowHost*>(self)->destroyed();
}

bool WindowHost::center() {
    GtkWidget* widget = GTK_WIDGET(m_window);
    GdkDisplay* display = gtk_widget_get_display(widget);
    GdkWindow* native = gtk_widget_get_window(widget);
    GdkMonitor* monitor = native ? gdk_display_get_monitor_at_window(display, native)
                                 : gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0)
        monitor = gdk_display_get_monitor(display, 0);
    if (!monitor)
        return false;
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    // A size asked for a moment ago may not have reached the window yet; the window is
    // centred at the size it is about to have.
    const int menu = static_cast<int>(menu_height());
    int w = 0, h = 0;
    gtk_window_get_size(m_window, &w, &h);
    std::tie(w, h) = size_to_be(std::pair{w, h - menu});
    h += menu;
    move_to(area.x + (area.width - w) / 2, area.y + (area.height - h) / 2);
    return true;
}

void WindowHost::move_to(int x, int y) {
    // A shown window moves as the window manager lets it; a hidden one at its next showing.
    gtk_window_move(m_window, x, y);
    position_asked(x, y);
}

void WindowHost::resize_to(int width, int height) { gtk_window_resize(m_window, width, height); }

} // namespace ws::gtk
