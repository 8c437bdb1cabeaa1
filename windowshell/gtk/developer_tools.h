// What the development client (the build for the player page's developers) adds to every window:
// the engine's inspector, reload keys, and the pages' console on stderr. The build links one of
// the two sources in developer_tools/: the release client links the one that adds nothing, so no
// page, environment or argument can turn any of it on.
#pragma once

#include "core/log.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace ws::gtk::developer_tools {

// Before anything logs and before the engine starts: the release client drops the engine's
// remote-inspector variables; the development client keeps them, keeps Inspect Element in the
// context menu and shows the pages' console lines on stderr.
void prepare_process();
// The view settings' developer extras: off, or on in the development client.
void configure(WebKitSettings* settings);
// The development client's keys on the window: F5 and Ctrl+R reload the page of the view that
// has the focus, Ctrl+Shift+R reloads it bypassing the cache, Ctrl+Shift+I opens its inspector.
void attach(GtkWindow* window);
// The level of the pages' console lines other than errors.
LogLevel page_console_detail();

} // namespace ws::gtk::developer_tools
