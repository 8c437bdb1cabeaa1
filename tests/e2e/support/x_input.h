// Pointer clicks, keys typed into whatever holds the keyboard, and the popup windows that a
// toolkit shows for menus: what a user does and sees beyond the client's ordinary windows.
#pragma once

#include "support/x_session.h"

#include "windowshell/result.h"

#include <sys/types.h>

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

namespace e2e {

struct ScreenRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    bool contains(const ScreenRect& inner) const {
        return inner.x >= x && inner.y >= y && inner.x + inner.width <= x + width &&
               inner.y + inner.height <= y + height;
    }
    int centre_x() const { return x + width / 2; }
    int centre_y() const { return y + height / 2; }
};

inline std::ostream& operator<<(std::ostream& out, const ScreenRect& r) {
    return out << r.width << 'x' << r.height << '+' << r.x << '+' << r.y;
}

// Moves the pointer to the point, in root window coordinates, and clicks the first button.
ws::Status click_at(const XConnection& x, int root_x, int root_y);

// Types one key with the given modifiers held, through XTest, without focusing any window
// first: the key goes wherever the keyboard is now, such as an open menu that grabbed it.
ws::Status type_key(const XConnection& x, const std::string& key,
                    const std::vector<std::string>& modifiers = {});

// The mapped override-redirect windows of the process `pid`: menus, tooltips and the like.
std::vector<WindowState> client_popups(const XConnection& x, pid_t pid);

// How many distinct colours the screen shows in the rectangle; a window that is mapped but
// not drawn yet shows one.
ws::Result<size_t> colour_count(const XConnection& x, const ScreenRect& area);

} // namespace e2e
