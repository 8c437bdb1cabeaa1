// The desktop's clipboard as another application sees it, through xclip.
#pragma once

#include "support/client_process.h"

#include <map>
#include <memory>
#include <string>

namespace e2e {

// The CLIPBOARD selection's text now, as pasting into another application would give it.
ws::Result<std::string> read_desktop_clipboard(const std::map<std::string, std::string>& session);

// Puts `text` on the CLIPBOARD selection. The returned process owns the selection and serves it
// until another application takes it over or the process is dropped.
ws::Result<std::unique_ptr<ClientProcess>>
offer_desktop_clipboard(const std::map<std::string, std::string>& session, const std::string& text);

} // namespace e2e
