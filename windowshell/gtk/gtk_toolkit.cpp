// GTK 3's side of the calls the shared sources ask for (toolkit_calls.h).
#include "gtk/toolkit_calls.h"

namespace ws::gtk {

// GTK drops its own reference to the toplevel here, so the pointer is good afterwards only for a
// caller that holds another.
void destroy_toplevel(GtkWindow* window) {
    gtk_widget_destroy(GTK_WIDGET(window));
}

void show_toplevel(GtkWindow* window) {
    gtk_widget_show(GTK_WIDGET(window));
}

// The view takes all the room the box has to spare. GTK 3 widgets start hidden, hence the show.
void add_view_to_box(GtkBox* box, WebKitWebView* view) {
    gtk_box_pack_start(box, GTK_WIDGET(view), TRUE, TRUE, 0);
    gtk_widget_show(GTK_WIDGET(view));
}

// The box's reference goes with the removal: a view that is to be used again needs another holder
// before this call.
void remove_view_from_box(GtkBox* box, WebKitWebView* view) {
    gtk_container_remove(GTK_CONTAINER(box), GTK_WIDGET(view));
}

// Destroying a widget also takes it out of its parent, so the box is not needed.
void discard_view(GtkBox*, WebKitWebView* view) {
    gtk_widget_destroy(GTK_WIDGET(view));
}

// This is the window's own focus widget, which it keeps while another window is active.
bool view_has_focus(GtkWindow* window, WebKitWebView* view) {
    return gtk_window_get_focus(window) == GTK_WIDGET(view);
}

std::pair<int, int> view_position_on_screen(GtkWindow* window, WebKitWebView* view) {
    int x = 0, y = 0;
    if (GdkWindow* view_native = gtk_widget_get_window(GTK_WIDGET(view))) {
        gdk_window_get_origin(view_native, &x, &y);
        GtkAllocation a;
        gtk_widget_get_allocation(GTK_WIDGET(view), &a);
        // A view without a GdkWindow of its own reports its parent's, whose origin is not the
        // view's. With the toplevel's origin at (100, 50) and the view allocated at (0, 30), the
        // answer is (100, 80).
        if (view_native == gtk_widget_get_window(GTK_WIDGET(window))) {
            x += a.x;
            y += a.y;
        }
    }
    return {x, y};
}

// Unlike the view's origin, this is the corner of the window manager's frame; (0, 0) until the
// window is realized.
std::pair<int, int> frame_position_on_screen(GtkWindow* window) {
    int x = 0, y = 0;
    if (GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window)))
        gdk_window_get_root_origin(native, &x, &y);
    return {x, y};
}

std::pair<int, int> view_size(WebKitWebView* view) {
    GtkAllocation a;
    gtk_widget_get_allocation(GTK_WIDGET(view), &a);
    return {a.width, a.height};
}

std::pair<int, int> frame_size(GtkWindow* window) {
    if (GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window))) {
        GdkRectangle frame;
        gdk_window_get_frame_extents(native, &frame);
        return {frame.width, frame.height};
    }
    // Before the window is realized there is no frame to measure, so this size leaves decorations
    // out.
    int w = 0, h = 0;
    gtk_window_get_size(window, &w, &h);
    return {w, h};
}

namespace {

// No state bits before the window is realized, so both tests below then answer false.
GdkWindowState state_of(GtkWindow* window) {
    GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
    return native ? gdk_window_get_state(native) : GdkWindowState(0);
}

} // namespace

bool is_fullscreen(GtkWindow* window) {
    return (state_of(window) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
}

bool is_minimized(GtkWindow* window) {
    return (state_of(window) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

GdkMonitor* current_monitor(GtkWindow* window) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
    return native ? gdk_display_get_monitor_at_window(display, native)
                  : gdk_display_get_primary_monitor(display);
}

// GDK may name no primary monitor, as on Wayland; the first one stands in, and null means there is
// none.
GdkMonitor* primary_monitor(GdkDisplay* display) {
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    if (!primary && gdk_display_get_n_monitors(display) > 0)
        primary = gdk_display_get_monitor(display, 0);
    return primary;
}

std::vector<GPtr<GdkMonitor>> monitors(GdkDisplay* display) {
    std::vector<GPtr<GdkMonitor>> all;
    // The display owns the monitors it returns; a reference to each keeps the list valid if one is
    // unplugged.
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
        all.push_back(retain(gdk_display_get_monitor(display, i)));
    return all;
}

void set_urgent(GtkWindow* window, bool urgent) {
    gtk_window_set_urgency_hint(window, urgent);
}

// Only a request to the window manager: is_minimized may give the old answer until the change is
// reported back.
void minimize(GtkWindow* window, bool minimized) {
    if (minimized)
        gtk_window_iconify(window);
    else
        gtk_window_deiconify(window);
}

void show_and_raise(GtkWindow* window) {
    gtk_widget_show(GTK_WIDGET(window));
    gtk_window_present(window);
}

void set_keep_above(GtkWindow* window, bool above) {
    gtk_window_set_keep_above(window, above);
}

void set_skip_taskbar(GtkWindow* window, bool skip) {
    gtk_window_set_skip_taskbar_hint(window, skip);
}

} // namespace ws::gtk
