// The application menu as a GTK menu bar for one window.
#pragma once

#include "windowshell/menu.h"
#include "windowshell/start_record.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace ws::gtk {

// Builds a menu bar for `window` that carries out the menu's standard items: the edit items act
// on the web view the window holds at the time, About shows the toolkit's About dialog for `identity`, Quit ends the
// application. Key equivalents go into an accelerator group attached to `window`; they take
// effect while the bar is shown. The returned widget is floating: packing it into the window
// takes it over.
GtkWidget* build_menu_bar(const Menu& menu, GtkWindow* window, const AppIdentity& identity);

} // namespace ws::gtk
