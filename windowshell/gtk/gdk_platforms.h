// GDK's X11 and Wayland interfaces, whose headers moved between GTK 3 and GTK 4.
#pragma once

#include <gdk/gdk.h>

#if WS_TOOLKIT_GTK4
#include <gdk/wayland/gdkwayland.h>
#include <gdk/x11/gdkx.h>
#else
#include <gdk/gdkwayland.h>
#include <gdk/gdkx.h>
#endif
