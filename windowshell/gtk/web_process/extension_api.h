// The web engine's extension API inside its web processes, for the engine the build chose.
#pragma once

#if WS_TOOLKIT_GTK4
#include <webkit/webkit-web-process-extension.h>
#else
#include <webkit2/webkit-web-extension.h>
#endif

#include <glib-object.h>

namespace ws::gtk::web_process {

// Connects the bridge to the extension object the engine hands the module's entry point: its
// pages and the default script world's window objects. Each backend's entry point calls it.
void start_bridge(GObject* extension);

} // namespace ws::gtk::web_process
