// What GTK 4 no longer does for a toplevel, done where the windowing system allows it. GTK 4
// has no calls for a window's position, its stacking above others, its taskbar entry or the
// window manager's functions; on X11 the window's own properties and requests carry them, and on
// Wayland the compositor alone decides, so each of these does nothing there.
#pragma once

#include "windowshell/window_description.h"

#include <gtk/gtk.h>

#include <optional>
#include <string>
#include <utility>

namespace ws::gtk4 {

// Whether the window's surface is an X11 window, so that the calls below take effect.
bool on_x11(GtkWindow* window);

// Moves the window's frame to (x, y) of the screen; false where the windowing system gives no
// window a position of its own choosing.
bool move_window(GtkWindow* window, int x, int y);
// Gives the window's X window this size; false where it is not an X11 window.
bool resize_native_window(GtkWindow* window, int width, int height);

// The screen position of the window's frame, and of the point (x, y) of its surface.
std::optional<std::pair<int, int>> frame_origin(GtkWindow* window);
std::optional<std::pair<int, int>> surface_point_on_screen(GtkWindow* window, double x, double y);

// The window manager's state and hints, as GTK 3 set them for a window.
void set_keep_above(GtkWindow* window, bool above);
void set_skip_taskbar(GtkWindow* window, bool skip);
void set_urgency(GtkWindow* window, bool urgent);
// The frame's theme variant, read by the window manager's decorations.
void set_theme_variant(GtkWindow* window, Theme theme);

// The largest outer size the window manager lets the user give the window, or none. GTK 4 has no
// largest size of its own and writes the window's size hints again as it likes, so the limit is
// added to them again whenever they change.
void set_max_size(GtkWindow* window, std::optional<std::pair<int, int>> size);

// The functions the window manager offers for the window (move always; the others as given).
struct WindowFunctions {
    bool resize;
    bool minimize;
    bool maximize;
    bool close;
};
void set_window_functions(GtkWindow* window, const WindowFunctions& functions);

} // namespace ws::gtk4
