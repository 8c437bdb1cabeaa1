// The toolkit's and the web engine's headers for the pair the build chose: GTK 3 with WebKitGTK
// 4.1, or GTK 4 with WebKitGTK 6.0. The sources both backends share include this in place of
// either engine header; the build defines WS_TOOLKIT_GTK4 for the second pair.
#pragma once

#include <gtk/gtk.h>

#if WS_TOOLKIT_GTK4
#include <webkit/webkit.h>
#else
#include <webkit2/webkit2.h>
#endif
