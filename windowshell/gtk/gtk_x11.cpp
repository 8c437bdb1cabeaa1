#include "gtk/gtk_x11.h"

#include <gdk/gdkx.h>

namespace ws::gtk {

void set_theme_variant(GtkWindow* window, ThemeVariant variant) {
    GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
    if (!native || !GDK_IS_X11_WINDOW(native))
        return;
    // The standard variant is an empty text, as GTK itself writes it.
    char dark[] = "dark";
    char standard[] = "";
    gdk_x11_window_set_theme_variant(native, variant == ThemeVariant::dark ? dark : standard);
}

} // namespace ws::gtk
