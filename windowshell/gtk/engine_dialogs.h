// What the web engine would do on its own that no page of this client may have: its own
// dialogs, context menu items and a remote inspector switched on from the environment.
#pragma once

#include "gtk/engine_api.h"

namespace ws::gtk {

// Removes the variables by which the engine would open its remote inspector on a port. Called
// before the first web context exists, so that no engine process ever sees them.
void remove_inspector_switches();

// The development client keeps the engine's Inspect Element in the context menu; called at
// start, before any view exists, and never by the release client.
void keep_inspect_item();

// Answers every script dialog of the view's pages, frames and unload prompts included, without
// showing anything: an alert returns at once, a confirm is declined, a prompt gets null, and a
// page that asks before it is left is left. Login, file and colour choosers of the engine's are
// cancelled without being shown, and the context menu loses the items that would save a file,
// open a window of the engine's or inspect the page.
void refuse_engine_dialogs(WebKitWebView* view);

// Takes out of the engine's context menu the items above; true when nothing is left, and the
// menu is then not shown at all.
bool trim_context_menu(WebKitContextMenu* menu);

// Connects trim_context_menu to the view's context menu, whose signal has other arguments on
// each toolkit; each backend gives its own.
void trim_context_menus_of(WebKitWebView* view);

} // namespace ws::gtk
