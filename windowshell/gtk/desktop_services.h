// The desktop services that need no toolkit: notifications and opening addresses.
#pragma once

#include "core/platform.h"

#include <optional>
#include <string>

namespace ws::gtk {

// Shows a notification through the desktop's notification service, as the application
// `identifier` (its desktop entry).
Status show_notification(const std::string& identifier, const core::Notification& notification);

// Opens the address with the desktop's default handler, or with the program an opener name
// stands for, the address as one argument.
Status open_on_desktop(const std::string& address, const std::optional<std::string>& program);

} // namespace ws::gtk
