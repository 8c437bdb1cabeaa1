// The desktop's clipboard as another application sees it, through xclip. Text goes both ways as
// UTF8_STRING, the form desktop applications use for text.
#pragma once

#include "support/client_process.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace e2e {

// Why the tests of the desktop's clipboard cannot run when the client talks Wayland.
inline constexpr const char* no_desktop_clipboard_on_wayland =
    "the desktop clipboard these tests read and write is X's, which weston's X backend does not "
    "pass to Wayland, and weston 10 gives no bystander the Wayland one (no data-control)";

// The CLIPBOARD selection's text now, as pasting into another application would give it; an
// error while nobody holds the selection.
ws::Result<std::string> read_desktop_clipboard(const std::map<std::string, std::string>& session);

// Reads the CLIPBOARD selection again and again until its text satisfies `matches`; nothing
// signals a change of owner to an outsider. Returns the last text read, matching or not, or
// nothing if no one held the selection at the last reading.
std::optional<std::string>
wait_for_desktop_clipboard(const std::map<std::string, std::string>& session,
                           const std::function<bool(const std::string&)>& matches,
                           std::chrono::steady_clock::duration deadline);

// Puts `text` on the CLIPBOARD selection and returns once other applications read it there. The
// returned process owns the selection and serves it until another application takes it over or
// the process is dropped.
ws::Result<std::unique_ptr<ClientProcess>>
offer_desktop_clipboard(const std::map<std::string, std::string>& session, const std::string& text);

} // namespace e2e
