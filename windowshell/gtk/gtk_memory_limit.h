// The engine's memory limit for the web processes, from the machine's memory.
#pragma once

#include "gtk/engine_api.h"

namespace ws::gtk {

// Settings that make the engine end a web process that holds more than the client allows on
// this machine (core::web_process_memory_limit_mib); the caller frees them.
WebKitMemoryPressureSettings* web_process_memory_settings();

} // namespace ws::gtk
