// The calls that GTK 3 and GTK 4 make each their own way, for the sources both backends share:
// the shared source says what it wants done, and each backend does it with its toolkit's calls
// (gtk/gtk_toolkit.cpp, gtk4/gtk4_toolkit.cpp).
#pragma once

#include "gtk/engine_api.h"
#include "gtk/gobject_ptr.h"

#include <utility>
#include <vector>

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

// A window's state as its toolkit reads it; positions are on the screen, 0, 0 where the
// windowing system gives none.
std::pair<int, int> view_position_on_screen(GtkWindow* window, WebKitWebView* view);
std::pair<int, int> frame_position_on_screen(GtkWindow* window);
std::pair<int, int> view_size(WebKitWebView* view);
std::pair<int, int> frame_size(GtkWindow* window);
bool is_fullscreen(GtkWindow* window);
bool is_minimized(GtkWindow* window);
// The monitor the window is on, the display's primary one (or the one standing for it), and
// all of them; null or empty without any.
GdkMonitor* current_monitor(GtkWindow* window);
GdkMonitor* primary_monitor(GdkDisplay* display);
std::vector<GPtr<GdkMonitor>> monitors(GdkDisplay* display);

// A window's changes its toolkit makes its own way.
void set_urgent(GtkWindow* window, bool urgent);
void minimize(GtkWindow* window, bool minimized);
// Shows the window and brings it to the front.
void show_and_raise(GtkWindow* window);
void set_keep_above(GtkWindow* window, bool above);
void set_skip_taskbar(GtkWindow* window, bool skip);

} // namespace ws::gtk
