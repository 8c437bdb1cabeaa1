// What only the X11 side of GDK offers. Kept apart because the X11 headers define names such as
// `Status` that clash with ours.
#pragma once

#include <gtk/gtk.h>

namespace ws::gtk {

enum class ThemeVariant { standard, dark };

// Tells the window manager which variant of the theme to draw the window's frame in. Does
// nothing for windows that are not on an X11 display.
void set_theme_variant(GtkWindow* window, ThemeVariant variant);

} // namespace ws::gtk
