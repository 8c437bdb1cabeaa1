// Scripts that stand-in pages send to other windows through the bridge, and how their reports
// are told apart.
#pragma once

#include "support/stand_in_server.h"

#include <string>

namespace e2e {

// The `kind` member of a report's body, or "" when it has none.
std::string report_kind(const Report& report);

// A page statement that runs `script` in the window `label` through evaluate_javascript. There
// `report(value)` posts JSON to the service host's /report, whatever origin that window's page
// has. A rejected call is reported by the sending page as {kind: 'invoke-failed', message}.
std::string run_in_window(const std::string& label, const std::string& script);

// The same for the loader window, the client's own page.
inline std::string run_in_loader(const std::string& script) {
    return run_in_window("loader", script);
}

} // namespace e2e
