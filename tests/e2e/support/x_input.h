// What a user does through the X server: clicks, keys, and what a window manager would do on
// their behalf. The sandbox runs no window manager, so nothing raises, focuses or closes a window
// unless a test asks for it here.
#pragma once

#include "support/x_session.h"

#include "windowshell/result.h"

#include <string>
#include <vector>

namespace e2e {

enum class MouseButton { left = 1, middle = 2, right = 3 };

// Moves the pointer to the point, in root window coordinates, and clicks the button there,
// through XTest. The click goes to whatever window is under the pointer.
ws::Status click(const XConnection& x, int root_x, int root_y,
                 MouseButton button = MouseButton::left);

// Moves the pointer to the point, in root window coordinates, through XTest. A button held down
// stays down, so a drag under way follows the pointer.
ws::Status move_pointer(const XConnection& x, int root_x, int root_y);
// Presses the button, or lets it go, wherever the pointer is.
ws::Status press_button(const XConnection& x, MouseButton button = MouseButton::left);
ws::Status release_button(const XConnection& x, MouseButton button = MouseButton::left);

// Types one key with the given modifier keys held, such as "q" with {"Control_L"}, through
// XTest. The keys go wherever the keyboard is now: the focused window, or an open menu that has
// grabbed it.
ws::Status press_key(const XConnection& x, const std::string& key,
                     const std::vector<std::string>& modifiers = {});

// Raises the window and gives it the keyboard, as a window manager does when the user clicks
// into a window.
ws::Status activate_window(const XConnection& x, XWindowId window);

// What a window manager sends when the user clicks the close button.
ws::Status request_close(const XConnection& x, XWindowId window);

} // namespace e2e
