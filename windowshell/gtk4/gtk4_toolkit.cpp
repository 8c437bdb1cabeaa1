// GTK 4's side of the calls the shared sources ask for (gtk/toolkit_calls.h).
#include "gtk/toolkit_calls.h"
#include "gtk4/gtk4_toplevel.h"

namespace ws::gtk {

// GTK itself holds a reference to each toplevel, so dropping ours would not close the window; this
// call makes GTK let go of it.
void destroy_toplevel(GtkWindow* window) {
    gtk_window_destroy(window);
}

void show_toplevel(GtkWindow* window) {
    gtk_window_present(window);
}

// The expand flags give the view all the height that a menu bar above it leaves free. Appending
// puts the view below whatever the box already holds.
void add_view_to_box(GtkBox* box, WebKitWebView* view) {
    gtk_widget_set_hexpand(GTK_WIDGET(view), TRUE);
    gtk_widget_set_vexpand(GTK_WIDGET(view), TRUE);
    gtk_box_append(box, GTK_WIDGET(view));
}

void remove_view_from_box(GtkBox* box, WebKitWebView* view) {
    gtk_box_remove(box, GTK_WIDGET(view));
}

// The parent check lets this be called for a view that was never placed or was already taken out,
// since gtk_box_remove accepts only a child of the box.
void discard_view(GtkBox* box, WebKitWebView* view) {
    // GTK 4 destroys no widget but a toplevel: the box's reference is the last one of a view in
    // it, and a kept view goes with its keeper's.
    if (gtk_widget_get_parent(GTK_WIDGET(view)) == GTK_WIDGET(box))
        gtk_box_remove(box, GTK_WIDGET(view));
}

// True only while the toplevel is active too: the focus widget of a background window does not
// count.
bool view_has_focus(GtkWindow*, WebKitWebView* view) {
    return gtk_widget_has_focus(GTK_WIDGET(view)) != FALSE;
}

// Maps the view's origin to window coordinates, then to the surface, then to the screen. A view at
// (0, 30) with a surface transform of (12, 12) asks for surface point (12, 42). Without an X11
// surface the result is (0, 0), which callers cannot tell from a real corner position.
std::pair<int, int> view_position_on_screen(GtkWindow* window, WebKitWebView* view) {
    double x = 0, y = 0;
    graphene_point_t at{};
    if (gtk_widget_compute_point(GTK_WIDGET(view), GTK_WIDGET(window), &at, &at)) {
        x = at.x;
        y = at.y;
    }
    // The surface also covers client-side shadows, so the window's own origin lies inside it by
    // this offset.
    double sx = 0, sy = 0;
    gtk_native_get_surface_transform(GTK_NATIVE(window), &sx, &sy);
    return gtk4::surface_point_on_screen(window, x + sx, y + sy).value_or(std::pair{0, 0});
}

std::pair<int, int> frame_position_on_screen(GtkWindow* window) {
    return gtk4::frame_origin(window).value_or(std::pair{0, 0});
}

std::pair<int, int> view_size(WebKitWebView* view) {
    return {gtk_widget_get_width(GTK_WIDGET(view)), gtk_widget_get_height(GTK_WIDGET(view))};
}

// Before the window is mapped its surface size is not settled, so the default size answers
// instead.
std::pair<int, int> frame_size(GtkWindow* window) {
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
    if (surface && gtk_widget_get_mapped(GTK_WIDGET(window)))
        return {gdk_surface_get_width(surface), gdk_surface_get_height(surface)};
    int w = 0, h = 0;
    gtk_window_get_default_size(window, &w, &h);
    return {w, h};
}

bool is_fullscreen(GtkWindow* window) {
    return gtk_window_is_fullscreen(window) != FALSE;
}

// GTK 4 reports this only through the surface's toplevel state; a window not yet realized has none
// and counts as not minimized.
bool is_minimized(GtkWindow* window) {
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
    const GdkToplevelState state = surface && GDK_IS_TOPLEVEL(surface)
                                       ? gdk_toplevel_get_state(GDK_TOPLEVEL(surface))
                                       : GdkToplevelState(0);
    return (state & GDK_TOPLEVEL_STATE_MINIMIZED) != 0;
}

// Still null when the display lists no monitor, so callers must check.
GdkMonitor* current_monitor(GtkWindow* window) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
    GdkMonitor* monitor = surface ? gdk_display_get_monitor_at_surface(display, surface) : nullptr;
    return monitor ? monitor : primary_monitor(display);
}

GdkMonitor* primary_monitor(GdkDisplay* display) {
    // GTK 4 names no primary monitor; the first the display lists stands for it.
    GListModel* monitors = gdk_display_get_monitors(display);
    if (g_list_model_get_n_items(monitors) == 0)
        return nullptr;
    // The list hands out a new reference, which `first` releases on return; the caller gets a
    // borrowed pointer.
    GPtr<GdkMonitor> first = adopt(GDK_MONITOR(g_list_model_get_item(monitors, 0)));
    return first.get(); // the display's list keeps it
}

// Unlike primary_monitor, each entry owns a reference, so it outlives a change of the display's
// list.
std::vector<GPtr<GdkMonitor>> monitors(GdkDisplay* display) {
    GListModel* list = gdk_display_get_monitors(display);
    std::vector<GPtr<GdkMonitor>> all;
    for (guint i = 0; i < g_list_model_get_n_items(list); ++i)
        all.push_back(adopt(GDK_MONITOR(g_list_model_get_item(list, i))));
    return all;
}

void set_urgent(GtkWindow* window, bool urgent) {
    gtk4::set_urgency(window, urgent);
}

void minimize(GtkWindow* window, bool minimized) {
    if (minimized)
        gtk_window_minimize(window);
    else
        gtk_window_unminimize(window);
}

// Presenting also brings back a minimized window, so no separate unminimize is needed.
void show_and_raise(GtkWindow* window) {
    gtk_window_present(window);
}

void set_keep_above(GtkWindow* window, bool above) {
    gtk4::set_keep_above(window, above);
}

void set_skip_taskbar(GtkWindow* window, bool skip) {
    gtk4::set_skip_taskbar(window, skip);
}

} // namespace ws::gtk
