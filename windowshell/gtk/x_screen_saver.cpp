// The X server's own screen saver, on either toolkit (see gtk_media.h). Kept apart because the
// X11 headers define names such as `Status` that clash with ours.
#include "gtk/gtk_media.h"

#include "gtk/gdk_platforms.h"

#include <X11/extensions/scrnsaver.h>

namespace ws::gtk {

void suspend_x_screen_saver(bool suspended) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display))
        return;
    Display* x = gdk_x11_display_get_xdisplay(display);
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
