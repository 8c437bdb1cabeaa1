// The entry point WebKitGTK 4.1 looks for in a web extension module.
#include "gtk/web_process/extension_api.h"

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
    ws::gtk::web_process::start_bridge(G_OBJECT(extension));
}
