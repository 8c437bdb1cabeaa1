// GTK 3's side of the calls the shared sources ask for (toolkit_calls.h).
#include "gtk/toolkit_calls.h"

namespace ws::gtk {

void destroy_toplevel(GtkWindow* window) { gtk_widget_destroy(GTK_WIDGET(window)); }

void show_toplevel(GtkWindow* window) { gtk_widget_show(GTK_WIDGET(window)); }

void add_view_to_box(GtkBox* box, WebKitWebView* view) {
    gtk_box_pack_start(box, GTK_WIDGET(view), TRUE, TRUE, 0);
    gtk_widget_show(GTK_WIDGET(view));
}

void remove_view_from_box(GtkBox* box, WebKitWebView* view) {
    gtk_container_remove(GTK_CONTAINER(box), GTK_WIDGET(view));
}

void discard_view(GtkBox*, WebKitWebView* view) { gtk_widget_destroy(GTK_WIDGET(view)); }

bool view_has_focus(GtkWindow* window, WebKitWebView* view) {
    return gtk_window_get_focus(window) == GTK_WIDGET(view);
}

} // namespace ws::gtk
