// The desktop services that need no toolkit: opening addresses (and, in gtk_notifications.h,
// notifications).
#pragma once

#include "core/platform.h"

#include <optional>
#include <string>

namespace ws::gtk {

// Opens the address with the desktop's default handler, or with the program an opener name
// stands for, the address as one argument.
Status open_on_desktop(const std::string& address, const std::optional<std::string>& program);

} // namespace ws::gtk
