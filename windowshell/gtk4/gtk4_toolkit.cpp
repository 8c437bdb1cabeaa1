// GTK 4's side of the calls the shared sources ask for (gtk/toolkit_calls.h).
#include "gtk/toolkit_calls.h"

namespace ws::gtk {

void destroy_toplevel(GtkWindow* window) { gtk_window_destroy(window); }

void show_toplevel(GtkWindow* window) { gtk_window_present(window); }

void add_view_to_box(GtkBox* box, WebKitWebView* view) {
    gtk_widget_set_hexpand(GTK_WIDGET(view), TRUE);
    gtk_widget_set_vexpand(GTK_WIDGET(view), TRUE);
    gtk_box_append(box, GTK_WIDGET(view));
}

void remove_view_from_box(GtkBox* box, WebKitWebView* view) {
    gtk_box_remove(box, GTK_WIDGET(view));
}

void discard_view(GtkBox* box, WebKitWebView* view) {
    // GTK 4 destroys no widget but a toplevel: the box's reference is the last one of a view in
    // it, and a kept view goes with its keeper's.
    if (gtk_widget_get_parent(GTK_WIDGET(view)) == GTK_WIDGET(box))
        gtk_box_remove(box, GTK_WIDGET(view));
}

bool view_has_focus(GtkWindow*, WebKitWebView* view) {
    return gtk_widget_has_focus(GTK_WIDGET(view)) != FALSE;
}

} // namespace ws::gtk
