// The X11 requests behind gtk4_toplevel.h, and the toplevel's desktop identity (icon, raise and
// portal handle). Kept apart because the X11 headers define names such as `Status` that clash
// with ours.
#include "gtk4/gtk4_toplevel.h"
#include "gtk/gobject_ptr.h"
#include "gtk/gtk_media.h"

#include <gdk/x11/gdkx.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <map>
#include <vector>

// The resource bundle the build makes of the application's icon.
extern "C" void ws_icons_register_resource(void);

namespace ws::gtk {

std::string portal_window_handle(GtkWindow* window) {
    // A Wayland window has a handle only once it has been exported, which the compositor
    // answers later; the portals take an empty handle, as for a window they cannot name.
    GdkSurface* surface = window ? gtk_native_get_surface(GTK_NATIVE(window)) : nullptr;
    if (!surface || !GDK_IS_X11_SURFACE(surface))
        return {};
    char text[32];
    g_snprintf(text, sizeof(text), "x11:%lx",
               static_cast<unsigned long>(gdk_x11_surface_get_xid(surface)));
    return text;
}

void set_default_window_icon(const std::string& identifier) {
    // GTK 4 takes window icons by name from the icon theme only. Where the theme lacks the
    // application's icon (a build run from its own directory), the build's resource bundle
    // holds the embedded copy under that name, and the theme looks there too.
    GtkIconTheme* theme = gtk_icon_theme_get_for_display(gdk_display_get_default());
    if (!gtk_icon_theme_has_icon(theme, identifier.c_str())) {
        ws_icons_register_resource();
        gtk_icon_theme_add_resource_path(theme, WS_ICON_RESOURCE_PATH);
    }
    gtk_window_set_default_icon_name(identifier.c_str());
}

void present_window(GtkWindow* window) {
    // With the X server's time, a window manager that keeps new windows from taking the focus
    // still honours the raise, as it does for a launch it saw itself.
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
    const guint32 time = surface && GDK_IS_X11_SURFACE(surface) ? gdk_x11_get_server_time(surface)
                                                                : GDK_CURRENT_TIME;
    gtk_window_present_with_time(window, time);
}

} // namespace ws::gtk

namespace ws::gtk4 {
namespace {

struct X11Window {
    Display* display;
    ::Window window;
    GdkSurface* surface;
};

std::optional<X11Window> x11_of(GtkWindow* window) {
    GdkSurface* surface = window ? gtk_native_get_surface(GTK_NATIVE(window)) : nullptr;
    if (!surface || !GDK_IS_X11_SURFACE(surface))
        return std::nullopt;
    return X11Window{gdk_x11_display_get_xdisplay(gdk_surface_get_display(surface)),
                     gdk_x11_surface_get_xid(surface), surface};
}

Atom atom(Display* display, const char* name) { return XInternAtom(display, name, False); }

// A change of _NET_WM_STATE: a request to the window manager once the window is mapped, and
// the property itself before, which the window manager reads when it maps the window.
void set_wm_state(const X11Window& x, const char* name, bool on) {
    const Atom state = atom(x.display, "_NET_WM_STATE");
    const Atom value = atom(x.display, name);
    XWindowAttributes attributes{};
    XGetWindowAttributes(x.display, x.window, &attributes);
    if (attributes.map_state != IsUnmapped) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = x.window;
        event.xclient.message_type = state;
        event.xclient.format = 32;
        event.xclient.data.l[0] = on ? 1 : 0;
        event.xclient.data.l[1] = static_cast<long>(value);
        event.xclient.data.l[3] = 1; // from an application
        XSendEvent(x.display, DefaultRootWindow(x.display), False,
                   SubstructureRedirectMask | SubstructureNotifyMask, &event);
        XFlush(x.display);
        return;
    }
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<Atom> atoms;
    if (XGetWindowProperty(x.display, x.window, state, 0, 64, False, XA_ATOM, &type, &format,
                           &count, &after, &data) == Success && data) {
        const auto* held = reinterpret_cast<const Atom*>(data);
        for (unsigned long i = 0; i < count; ++i)
            if (held[i] != value)
                atoms.push_back(held[i]);
        XFree(data);
    }
    if (on)
        atoms.push_back(value);
    XChangeProperty(x.display, x.window, state, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(atoms.data()),
                    static_cast<int>(atoms.size()));
}

// The largest sizes asked for, by X window, and the display's event hook that keeps them in the
// size hints.
std::map<::Window, std::pair<int, int>>& max_sizes() {
    static std::map<::Window, std::pair<int, int>> sizes;
    return sizes;
}

void write_max_size(Display* display, ::Window window, std::pair<int, int> size) {
    XSizeHints hints{};
    long supplied = 0;
    XGetWMNormalHints(display, window, &hints, &supplied);
    if ((hints.flags & PMaxSize) && hints.max_width == size.first && hints.max_height == size.second)
        return;
    hints.flags |= PMaxSize;
    hints.max_width = size.first;
    hints.max_height = size.second;
    XSetWMNormalHints(display, window, &hints);
}

gboolean on_xevent(GdkX11Display*, XEvent* event, gpointer) {
    if (event->type != PropertyNotify || event->xproperty.atom != XA_WM_NORMAL_HINTS ||
        event->xproperty.state != PropertyNewValue)
        return FALSE;
    auto& sizes = max_sizes();
    if (auto held = sizes.find(event->xproperty.window); held != sizes.end())
        write_max_size(event->xproperty.display, held->first, held->second);
    return FALSE;
}

} // namespace

void set_max_size(GtkWindow* window, std::optional<std::pair<int, int>> size) {
    auto native = x11_of(window);
    if (!native)
        return;
    static bool hooked = false;
    if (!hooked) {
        hooked = true;
        g_signal_connect(gdk_surface_get_display(native->surface), "xevent", G_CALLBACK(on_xevent),
                         nullptr);
    }
    if (!size) {
        max_sizes().erase(native->window);
        XSizeHints hints{};
        long supplied = 0;
        XGetWMNormalHints(native->display, native->window, &hints, &supplied);
        hints.flags &= ~PMaxSize;
        XSetWMNormalHints(native->display, native->window, &hints);
        return;
    }
    max_sizes()[native->window] = *size;
    write_max_size(native->display, native->window, *size);
}

bool on_x11(GtkWindow* window) { return x11_of(window).has_value(); }

bool move_window(GtkWindow* window, int x, int y) {
    auto native = x11_of(window);
    if (!native)
        return false;
    XMoveWindow(native->display, native->window, x, y);
    XFlush(native->display);
    return true;
}

bool resize_native_window(GtkWindow* window, int width, int height) {
    auto native = x11_of(window);
    if (!native)
        return false;
    XResizeWindow(native->display, native->window, static_cast<unsigned>(width),
                  static_cast<unsigned>(height));
    XFlush(native->display);
    return true;
}

std::optional<std::pair<int, int>> surface_point_on_screen(GtkWindow* window, double x, double y) {
    auto native = x11_of(window);
    if (!native)
        return std::nullopt;
    int root_x = 0, root_y = 0;
    ::Window child = 0;
    XTranslateCoordinates(native->display, native->window, DefaultRootWindow(native->display),
                          static_cast<int>(x), static_cast<int>(y), &root_x, &root_y, &child);
    return std::pair{root_x, root_y};
}

std::optional<std::pair<int, int>> frame_origin(GtkWindow* window) {
    auto native = x11_of(window);
    if (!native)
        return std::nullopt;
    // The frame is the window manager's parent of ours, where there is one.
    ::Window root = 0, parent = 0, frame = native->window;
    ::Window* children = nullptr;
    unsigned int count = 0;
    for (::Window at = native->window;
         XQueryTree(native->display, at, &root, &parent, &children, &count);) {
        if (children)
            XFree(children);
        if (!parent || parent == root)
            break;
        frame = at = parent;
    }
    int root_x = 0, root_y = 0;
    ::Window child = 0;
    XTranslateCoordinates(native->display, frame, root, 0, 0, &root_x, &root_y, &child);
    return std::pair{root_x, root_y};
}

void set_keep_above(GtkWindow* window, bool above) {
    if (auto native = x11_of(window))
        set_wm_state(*native, "_NET_WM_STATE_ABOVE", above);
}

void set_skip_taskbar(GtkWindow* window, bool skip) {
    if (auto native = x11_of(window))
        gdk_x11_surface_set_skip_taskbar_hint(native->surface, skip);
}

void set_urgency(GtkWindow* window, bool urgent) {
    if (auto native = x11_of(window))
        gdk_x11_surface_set_urgency_hint(native->surface, urgent);
}

void set_theme_variant(GtkWindow* window, Theme theme) {
    auto native = x11_of(window);
    if (!native || theme == Theme::none)
        return;
    // The standard variant is an empty text, as GTK itself writes it.
    char dark[] = "dark";
    char standard[] = "";
    gdk_x11_surface_set_theme_variant(native->surface, theme == Theme::dark ? dark : standard);
}

void set_window_functions(GtkWindow* window, const WindowFunctions& functions) {
    auto native = x11_of(window);
    if (!native)
        return;
    // The Motif hints GTK 3 wrote for gdk_window_set_functions: flags, functions, decorations,
    // input mode, status; the functions are listed one by one rather than as "all but".
    enum : long { hint_functions = 1, func_resize = 2, func_move = 4, func_minimize = 8,
                  func_maximize = 16, func_close = 32 };
    long hints[5] = {hint_functions, func_move, 0, 0, 0};
    if (functions.resize)
        hints[1] |= func_resize;
    if (functions.minimize)
        hints[1] |= func_minimize;
    if (functions.maximize)
        hints[1] |= func_maximize;
    if (functions.close)
        hints[1] |= func_close;
    const Atom motif = atom(native->display, "_MOTIF_WM_HINTS");
    // GTK keeps the decorations field its own; it is read back so that ours leaves it as it is.
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(native->display, native->window, motif, 0, 5, False, motif, &type,
                           &format, &count, &after, &data) == Success && data) {
        const auto* held = reinterpret_cast<const long*>(data);
        if (count >= 3 && (held[0] & 2)) {
            hints[0] |= 2;
            hints[2] = held[2];
        }
        XFree(data);
    }
    XChangeProperty(native->display, native->window, motif, motif, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(hints), 5);
}

} // namespace ws::gtk4
