#include "gtk/gtk_x11.h"
#include "gtk/gtk_media.h"

#include <X11/extensions/scrnsaver.h>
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

void suspend_x_screen_saver(bool suspended) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display))
        return;
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    // Suspending came with version 1.1 of the extension.
    if (!XScreenSaverQueryExtension(x, &event_base, &error_base) ||
        !XScreenSaverQueryVersion(x, &major, &minor) || (major == 1 && minor < 1))
        return;
    XScreenSaverSuspend(x, suspended ? True : False);
    XFlush(x);
}

} // namespace ws::gtk
