// A GTK 4 window's queries and changes, and what it asks of the window manager.
#include "gtk4/gtk4_shell.h"
#include "gtk4/gtk4_toplevel.h"
#include "gtk4/gtk4_window.h"

#include <algorithm>

namespace ws::gtk4 {
namespace {

using nlohmann::json;

json position_json(int x, int y) { return json{{"x", x}, {"y", y}}; }
json size_json(int width, int height) { return json{{"width", width}, {"height", height}}; }

json monitor_json(GdkMonitor* monitor) {
    if (!monitor)
        return nullptr;
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    const char* model = gdk_monitor_get_model(monitor);
    return json{{"name", model ? json(model) : json(nullptr)},
                {"size", size_json(area.width, area.height)},
                {"position", position_json(area.x, area.y)},
                {"scaleFactor", gdk_monitor_get_scale_factor(monitor)}};
}

// GTK 4 names no primary monitor; the first the display lists stands for it.
GdkMonitor* first_monitor(GdkDisplay* display) {
    GListModel* monitors = gdk_display_get_monitors(display);
    if (g_list_model_get_n_items(monitors) == 0)
        return nullptr;
    gtk::GPtr<GdkMonitor> first = gtk::adopt(GDK_MONITOR(g_list_model_get_item(monitors, 0)));
    return first.get(); // the display's list keeps it
}

GdkMonitor* monitor_of(GtkWindow* window) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
    GdkMonitor* monitor = surface ? gdk_display_get_monitor_at_surface(display, surface) : nullptr;
    return monitor ? monitor : first_monitor(display);
}

GdkToplevelState toplevel_state(GtkWindow* window) {
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
    return surface && GDK_IS_TOPLEVEL(surface) ? gdk_toplevel_get_state(GDK_TOPLEVEL(surface))
                                               : GdkToplevelState(0);
}

} // namespace

double WindowHost::menu_height() const {
    if (!m_menu_bar)
        return 0;
    int minimum = 0, natural = 0;
    gtk_widget_measure(m_menu_bar, GTK_ORIENTATION_VERTICAL, -1, &minimum, &natural, nullptr,
                       nullptr);
    return natural;
}

std::optional<std::pair<int, int>> WindowHost::outer_size(
    const std::optional<SizeLimit>& limit) const {
    if (!limit)
        return std::nullopt;
    return std::pair{static_cast<int>(limit->width), static_cast<int>(limit->height + menu_height())};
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
        center();
    else if (m_position)
        move_window(m_window, m_position->first, m_position->second);
}

void WindowHost::center() {
    GdkMonitor* monitor = monitor_of(m_window);
    if (!monitor)
        return;
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    int w = 0, h = 0;
    gtk_window_get_default_size(m_window, &w, &h);
    const int x = area.x + (area.width - w) / 2;
    const int y = area.y + (area.height - h) / 2;
    m_position = std::pair{x, y};
    move_window(m_window, x, y);
}

Result<json> WindowHost::query(core::WindowQuery query) {
    using Q = core::WindowQuery;
    GtkWidget* widget = GTK_WIDGET(m_window);
    const GdkToplevelState state = toplevel_state(m_window);
    switch (query) {
    case Q::scale_factor:
        return json(gtk_widget_get_scale_factor(widget));
    case Q::inner_position: {
        double x = 0, y = 0;
        graphene_point_t at{};
        if (gtk_widget_compute_point(GTK_WIDGET(view()), widget, &at, &at)) {
            x = at.x;
            y = at.y;
        }
        double sx = 0, sy = 0;
        gtk_native_get_surface_transform(GTK_NATIVE(m_window), &sx, &sy);
        auto on_screen = surface_point_on_screen(m_window, x + sx, y + sy);
        return on_screen ? position_json(on_screen->first, on_screen->second) : position_json(0, 0);
    }
    case Q::outer_position: {
        auto origin = frame_origin(m_window);
        return origin ? position_json(origin->first, origin->second) : position_json(0, 0);
    }
    case Q::inner_size:
        return size_json(gtk_widget_get_width(GTK_WIDGET(view())),
                         gtk_widget_get_height(GTK_WIDGET(view())));
    case Q::outer_size: {
        GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(m_window));
        if (surface && gtk_widget_get_mapped(widget))
            return size_json(gdk_surface_get_width(surface), gdk_surface_get_height(surface));
        int w = 0, h = 0;
        gtk_window_get_default_size(m_window, &w, &h);
        return size_json(w, h);
    }
    case Q::is_fullscreen:
        return json(gtk_window_is_fullscreen(m_window) != FALSE);
    case Q::is_minimized:
        return json((state & GDK_TOPLEVEL_STATE_MINIMIZED) != 0);
    case Q::is_maximized:
        return json(gtk_window_is_maximized(m_window) != FALSE);
    case Q::is_focused:
        return json(gtk_window_is_active(m_window) != FALSE);
    case Q::is_decorated:
        return json(gtk_window_get_decorated(m_window) != FALSE);
    case Q::is_resizable:
        return json(gtk_window_get_resizable(m_window) != FALSE);
    case Q::is_maximizable:
        return json(m_maximizable);
    case Q::is_minimizable:
        return json(m_minimizable);
    case Q::is_closable:
        return json(gtk_window_get_deletable(m_window) != FALSE);
    case Q::is_visible:
        return json(gtk_widget_get_visible(widget) != FALSE);
    case Q::title: {
        const char* title = gtk_window_get_title(m_window);
        return json(title ? title : "");
    }
    case Q::current_monitor:
        return monitor_json(monitor_of(m_window));
    case Q::primary_monitor:
        return monitor_json(first_monitor(gtk_widget_get_display(widget)));
    case Q::available_monitors: {
        GListModel* monitors = gdk_display_get_monitors(gtk_widget_get_display(widget));
        json all = json::array();
        for (guint i = 0; i < g_list_model_get_n_items(monitors); ++i) {
            gtk::GPtr<GdkMonitor> monitor =
                gtk::adopt(GDK_MONITOR(g_list_model_get_item(monitors, i)));
            all.push_back(monitor_json(monitor.get()));
        }
        return all;
    }
    case Q::theme: {
        if (m_theme != Theme::none)
            return json(m_theme == Theme::dark ? "dark" : "light");
        gboolean dark = FALSE;
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark,
                     nullptr);
        return json(dark ? "dark" : "light");
    }
    }
    return error("unknown window query");
}

Status WindowHost::change(core::WindowChange change, const core::WindowChangeArgs& args) {
    using C = core::WindowChange;
    GtkWidget* widget = GTK_WIDGET(m_window);
    const double bar = menu_height();
    switch (change) {
    case C::center:
        if (!monitor_of(m_window))
            return error("no monitor to centre the window on");
        center();
        return {};
    case C::request_user_attention:
        set_urgency(m_window, args.attention_type.has_value());
        return {};
    case C::set_resizable:
        m_resizable = args.flag;
        gtk_window_set_resizable(m_window, args.flag);
        apply_window_manager_state();
        return {};
    case C::set_maximizable:
        m_maximizable = args.flag;
        apply_window_manager_state();
        return {};
    case C::set_minimizable:
        m_minimizable = args.flag;
        apply_window_manager_state();
        return {};
    case C::set_closable:
        m_closable = args.flag;
        gtk_window_set_deletable(m_window, args.flag);
        apply_window_manager_state();
        return {};
    case C::set_title:
        gtk_window_set_title(m_window, args.text.c_str());
        return {};
    case C::maximize:
        gtk_window_maximize(m_window);
        return {};
    case C::unmaximize:
        gtk_window_unmaximize(m_window);
        return {};
    case C::toggle_maximize:
    case C::internal_toggle_maximize:
        if (gtk_window_is_maximized(m_window))
            gtk_window_unmaximize(m_window);
        else
            gtk_window_maximize(m_window);
        return {};
    case C::minimize:
        gtk_window_minimize(m_window);
        return {};
    case C::unminimize:
        gtk_window_unminimize(m_window);
        return {};
    case C::show:
        gtk_window_present(m_window);
        return {};
    case C::hide:
        gtk_widget_set_visible(widget, FALSE);
        return {};
    case C::close:
        destroy();
        return {};
    case C::set_decorations:
        gtk_window_set_decorated(m_window, args.flag);
        return {};
    case C::set_always_on_top:
        m_always_on_top = args.flag;
        set_keep_above(m_window, args.flag);
        return {};
    case C::set_size:
        if (!args.width || !args.height)
            return error("a size needs a width and a height");
        {
            int w = static_cast<int>(*args.width);
            int h = static_cast<int>(*args.height + bar);
            if (auto min = outer_size(m_min_size)) {
                w = std::max(w, min->first);
                h = std::max(h, min->second);
            }
            if (auto max = outer_size(m_max_size)) {
                w = std::min(w, max->first);
                h = std::min(h, max->second);
            }
            // A GTK 4 window's default size is its size while it is neither maximized nor
            // fullscreen: setting it resizes the window.
            gtk_window_set_default_size(m_window, w, h);
            return {};
        }
    case C::set_min_size:
    case C::set_max_size: {
        std::optional<SizeLimit> limit;
        if (args.width && args.height)
            limit = SizeLimit{*args.width, *args.height};
        (change == C::set_min_size ? m_min_size : m_max_size) = limit;
        apply_size_limits();
        return {};
    }
    case C::set_position:
        if (!args.x || !args.y)
            return error("a position needs x and y");
        m_position = std::pair{static_cast<int>(*args.x), static_cast<int>(*args.y)};
        m_center_on_map = false;
        move_window(m_window, m_position->first, m_position->second);
        return {};
    case C::set_fullscreen:
        if (args.flag)
            gtk_window_fullscreen(m_window);
        else
            gtk_window_unfullscreen(m_window);
        return {};
    case C::set_focus:
        gtk::present_window(m_window);
        return {};
    case C::set_icon:
        // Windows take the application's icon from the desktop entry; a per-window icon from
        // a page is accepted and has no visible effect here.
        return {};
    case C::set_skip_taskbar:
        m_skip_taskbar = args.flag;
        set_skip_taskbar(m_window, args.flag);
        return {};
    }
    return error("unknown window change");
}

} // namespace ws::gtk4
