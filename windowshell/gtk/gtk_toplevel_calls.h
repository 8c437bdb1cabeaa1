// The calls on a toplevel that GTK 3 and GTK 4 make each their own way, for the sources both
// backends share. Each backend defines them (gtk/gtk_toplevel.cpp, gtk4/gtk4_toplevel.cpp).
#pragma once

#include <gtk/gtk.h>

namespace ws::gtk {

// Ends the toplevel: its widgets are destroyed and it leaves GTK's list of toplevels.
void destroy_toplevel(GtkWindow* window);

// Shows a toplevel that has never been shown, such as a dialog just made.
void show_toplevel(GtkWindow* window);

} // namespace ws::gtk
