// The desktop's side of a GTK 3 toplevel: its icon, its raise, its name for the portals.
// The X11 headers come last: they define names such as `Status` that clash with ours.
#include "gtk/gtk_media.h"

#include "gtk/gdk_platforms.h"

#include <string_view>

namespace ws::gtk {

extern const std::string_view app_icon_png;

// The portal's name for a window: its X window id, or nothing off X.
std::string portal_window_handle(GtkWindow* window) {
    GdkWindow* native = window ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
    if (!native || !GDK_IS_X11_WINDOW(native))
        return {};
    char text[32];
    g_snprintf(text, sizeof(text), "x11:%lx", static_cast<unsigned long>(gdk_x11_window_get_xid(native)));
    return text;
}

void set_default_window_icon(const std::string& identifier) {
    if (gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), identifier.c_str())) {
        gtk_window_set_default_icon_name(identifier.c_str());
        return;
    }
    auto stream = adopt(g_memory_input_stream_new_from_data(
        app_icon_png.data(), static_cast<gssize>(app_icon_png.size()), nullptr));
    g_autoptr(GError) failure = nullptr;
    auto icon = adopt(gdk_pixbuf_new_from_stream(stream.get(), nullptr, &failure));
    if (!icon) {
        g_warning("the embedded application icon does not load: %s", failure->message);
        return;
    }
    gtk_window_set_default_icon(icon.get());
}

void present_window(GtkWindow* window) {
    // With the X server's time, a window manager that keeps new windows from taking the focus
    // still honours the raise, as it does for a launch it saw itself.
    GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
    const guint32 time = native && GDK_IS_X11_WINDOW(native) ? gdk_x11_get_server_time(native)
                                                             : GDK_CURRENT_TIME;
    gtk_window_present_with_time(window, time);
}

} // namespace ws::gtk
