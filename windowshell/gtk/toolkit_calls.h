// The calls that GTK 3 and GTK 4 make each their own way, for the sources both backends share:
// the shared source says what it wants done, and each backend does it with its toolkit's calls
// (gtk/gtk_toolkit.cpp, gtk4/gtk4_toolkit.cpp).
#pragma once

#include "gtk/engine_api.h"

namespace ws::gtk {

// Ends the toplevel: its widgets are destroyed and it leaves GTK's list of toplevels.
void destroy_toplevel(GtkWindow* window);

// Shows a toplevel that has never been shown, such as a dialog just made.
void show_toplevel(GtkWindow* window);

// Puts the view, shown, at the end of the box, taking all the room the box has to give.
void add_view_to_box(GtkBox* box, WebKitWebView* view);

// Takes the view out of the box; the caller keeps it alive with a reference of its own.
void remove_view_from_box(GtkBox* box, WebKitWebView* view);

// Ends a view the window no longer shows, whether it is in `box` or kept out of it: it goes
// with the last reference to it (GTK 3 destroys it at once).
void discard_view(GtkBox* box, WebKitWebView* view);

// Whether the view is the window's focus widget.
bool view_has_focus(GtkWindow* window, WebKitWebView* view);

} // namespace ws::gtk
