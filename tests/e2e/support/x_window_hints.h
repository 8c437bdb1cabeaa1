// What a window tells the window manager about its place among the others: whose dialog it is
// and the states it asks for.
#pragma once

#include "support/x_session.h"

#include <optional>
#include <string>
#include <vector>

namespace e2e {

// The window named by WM_TRANSIENT_FOR, or nothing if it names none or the window is gone.
std::optional<XWindowId> transient_for(const XConnection& x, XWindowId window);

// The atom names in _NET_WM_STATE, such as "_NET_WM_STATE_MODAL".
std::vector<std::string> net_wm_state(const XConnection& x, XWindowId window);

} // namespace e2e
