// Pointer input and window pictures through the X server, beside the keyboard and whole-screen
// helpers of x_session.h.
#pragma once

#include "support/x_session.h"

#include <string>
#include <vector>

namespace e2e {

enum class MouseButton { left = 1, middle = 2, right = 3 };

// Moves the pointer to (x, y) inside the window and clicks the button there, through XTest.
ws::Status click(const XConnection& x, XWindowId window, int x_offset, int y_offset,
                 MouseButton button);

// The window's area of the screen as a PNG file: what the user sees of it, menu bar included.
ws::Status save_window_screenshot(const XConnection& x, XWindowId window, const std::string& path);

} // namespace e2e

namespace e2e {

// The pop-up windows on screen now, such as menus: mapped override-redirect children of the root
// larger than the 1x1 helpers toolkits keep, whoever made them.
std::vector<WindowState> shown_popups(const XConnection& x);

} // namespace e2e
