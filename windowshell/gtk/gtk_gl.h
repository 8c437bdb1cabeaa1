// Whether the GL that the engine composites with on this display draws on the CPU.
#pragma once

#include "core/gl_device.h"

#include <gdk/gdk.h>

namespace ws::gtk {

// Asks the display's EGL about its device and driver. The engine's UI process has already
// initialised EGL on the same native display, or will, and EGL hands both callers one display,
// so the question loads nothing and allocates nothing of its own. The display is never
// terminated here: that would end the engine's use of it as well.
core::GlRasterizer display_rasterizer(GdkDisplay* display);

// Whether the views are to paint without the engine's GL compositing on the default display:
// where its GL is a rasterizer on the CPU. Logs the answer; a shell asks once.
bool views_paint_in_software();

} // namespace ws::gtk
