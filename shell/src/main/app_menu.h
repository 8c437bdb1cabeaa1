// The client's application menu: the product's submenu and the edit submenu.
#pragma once

#include "windowshell/menu.h"

namespace ritmo {

// Builds the menu bar that the window shell attaches to every window. It holds only the
// toolkit's standard items, so the program never receives a menu event of its own.
ws::Menu build_app_menu();

} // namespace ritmo
