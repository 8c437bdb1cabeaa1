// Pieces of the scripts that tests write for stand-in pages: values written into a script, and
// scripts that a page sends to other windows through the bridge.
#pragma once

#include <string>

namespace e2e {

// The text as a string literal of a script: its JSON form, which JavaScript reads alike.
std::string js(const std::string& text);

// A page statement that runs `script` in the window `label` through evaluate_javascript. There
// `report(value)` posts JSON to the service host's /report, whatever origin that window's page
// has. A rejected call is reported by the sending page as {kind: 'invoke-failed', message}.
std::string run_in_window(const std::string& label, const std::string& script);

// The same for the loader window, the client's own page.
inline std::string run_in_loader(const std::string& script) {
    return run_in_window("loader", script);
}

} // namespace e2e
