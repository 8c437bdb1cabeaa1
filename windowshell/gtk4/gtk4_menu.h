// The application menu as a GTK 4 menu bar for one window.
#pragma once

#include "windowshell/menu.h"
#include "windowshell/start_record.h"

#include <gtk/gtk.h>

#include <functional>

namespace ws::gtk4 {

// Builds a popover menu bar over a menu model for `window` and carries out the menu's standard
// items: the edit items act on the web view the window holds at the time, About shows the
// toolkit's About dialog for `identity`, Quit runs `quit`. The items' actions go into an action
// group of the window's, and their key equivalents into a shortcut controller of the window's.
GtkWidget* build_menu_bar(const Menu& menu, GtkWindow* window, const AppIdentity& identity,
                          std::function<void()> quit);

} // namespace ws::gtk4
