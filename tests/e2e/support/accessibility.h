// Reads the client's widgets as a screen reader does, over the session's accessibility bus.
#pragma once

#include "support/sandbox_env.h"
#include "support/x_session.h"

#include "windowshell/result.h"

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace e2e {

// One accessible object. Web content is left out: a node whose role is "document web" comes
// without its children, so reading stays quick however large the page is.
struct AccessibleNode {
    std::string role; // AT-SPI's role name, such as "frame", "menu bar", "menu item"
    std::string name;
    std::string shortcut;              // the key binding's accelerator part, such as "<Primary>q"
    bool showing = false;              // on screen now
    std::optional<ScreenRect> extents; // in root window coordinates

    std::vector<AccessibleNode> children;

    // Every node below this one, depth first, whose role is `role`.
    std::vector<const AccessibleNode*> find_all(const std::string& role) const;
    // The first such node, or null.
    const AccessibleNode* find(const std::string& role) const;
};

// The top-level accessible objects (frames, dialogs) of the process `pid`, read through
// python3's AT-SPI bindings. An application that has not registered yet has none.
ws::Result<std::vector<AccessibleNode>> accessible_windows(const SandboxEnv& env, pid_t pid);

// The one top-level object named `name` of `windows`, or null.
const AccessibleNode* accessible_window(const std::vector<AccessibleNode>& windows,
                                        const std::string& name);

} // namespace e2e
