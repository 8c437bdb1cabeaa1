// The entry point WebKitGTK 6.0 looks for in a web process extension module.
#include "gtk/web_process/extension_api.h"

extern "C" G_MODULE_EXPORT void
webkit_web_process_extension_initialize(WebKitWebProcessExtension* extension) {
    ws::gtk::web_process::start_bridge(G_OBJECT(extension));
}
