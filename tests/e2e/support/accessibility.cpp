/*
 * Reads a process's accessible objects by running a Python script in a child process and turning
 * the JSON it prints into a tree of nodes. Control runs one way: start the script, wait for it to
 * exit, parse its output, build the nodes, and in a Wayland run move their extents by the window's
 * place in the compositor's scene. A failure to start, finish or parse comes back as an error
 * result, while a scene that cannot be read only leaves the extents unmoved. The lookup functions
 * return pointers into the caller's tree, so they hold only while that tree lives and its vectors
 * are unchanged.
 */
#include "support/accessibility.h"

#include "support/client_process.h"
#include "support/compositor_scene.h"

#include <nlohmann/json.hpp>

#include <functional>

namespace e2e {

namespace {

// Debian's interpreter, which python3-gi and the AT-SPI typelib are installed for; another
// python3 earlier on PATH may lack them.
constexpr const char* python = "/usr/bin/python3";

// Prints the process's top-level objects as JSON. A window that goes away while it is read
// raises, and is left out rather than failing the whole reading.
constexpr const char* reader_script = R"PY(
import json, sys, warnings
warnings.simplefilter('ignore')
import gi
gi.require_version('Atspi', '2.0')
from gi.repository import Atspi

Atspi.set_timeout(5000, 15000)
pid = int(sys.argv[1])

def read(node, depth):
    out = {'role': node.get_role_name(), 'name': node.get_name() or '',
           'showing': node.get_state_set().contains(Atspi.StateType.SHOWING),
           'shortcut': '', 'children': []}
    interfaces = node.get_interfaces()
    if 'Component' in interfaces:
        e = Atspi.Component.get_extents(node, Atspi.CoordType.SCREEN)
        out['extents'] = [e.x, e.y, e.width, e.height]
    if 'Action' in interfaces and Atspi.Action.get_n_actions(node) > 0:
        # "mnemonic;sequence;accelerator"
        out['shortcut'] = Atspi.Action.get_key_binding(node, 0).split(';')[-1]
    if out['role'] != 'document web' and depth < 24:
        for i in range(node.get_child_count()):
            child = node.get_child_at_index(i)
            if child is not None:
                out['children'].append(read(child, depth + 1))
    return out

windows = []
desktop = Atspi.get_desktop(0)
for i in range(desktop.get_child_count()):
    app = desktop.get_child_at_index(i)
    try:
        if app is None or app.get_process_id() != pid:
            continue
        for j in range(app.get_child_count()):
            try:
                windows.append(read(app.get_child_at_index(j), 0))
            except Exception:
                pass
    except Exception:
        pass
print(json.dumps(windows))
)PY";

// Builds the node and, by recursion, everything below it. The keys must match those the script's
// read() writes.
ws::Result<AccessibleNode> node_from_json(const nlohmann::json& json) {
    if (!json.is_object())
        return ws::error("an accessible object is not a JSON object: " + json.dump());
    AccessibleNode node;
    // A missing key falls back to the default given here, but a key holding the wrong JSON type
    // makes value() throw.
    node.role = json.value("role", "");
    node.name = json.value("name", "");
    node.shortcut = json.value("shortcut", "");
    node.showing = json.value("showing", false);
    // The script writes extents only for objects with the Component interface, so their absence is
    // normal and leaves the optional empty.
    if (auto e = json.find("extents"); e != json.end() && e->is_array() && e->size() == 4)
        node.extents = ScreenRect{(*e)[0].get<int>(), (*e)[1].get<int>(), (*e)[2].get<int>(),
                                  (*e)[3].get<int>()};
    for (const nlohmann::json& child : json.value("children", nlohmann::json::array())) {
        auto read = node_from_json(child);
        // One malformed descendant fails the whole tree, and its message is passed up as it is.
        if (!read)
            return ws::error(read.message());
        node.children.push_back(std::move(read).value());
    }
    return node;
}

} // namespace

// A match is recorded before its own children are visited, and the search goes on below it. With
// item A holding A1, followed by item B, the result is A, A1, B. The starting node is never in the
// result, even if its role matches.
std::vector<const AccessibleNode*> AccessibleNode::find_all(const std::string& wanted) const {
    std::vector<const AccessibleNode*> found;
    std::function<void(const AccessibleNode&)> visit = [&](const AccessibleNode& node) {
        for (const AccessibleNode& child : node.children) {
            if (child.role == wanted)
                found.push_back(&child);
            visit(child);
        }
    };
    visit(*this);
    return found;
}

const AccessibleNode* AccessibleNode::find(const std::string& wanted) const {
    auto all = find_all(wanted);
    return all.empty() ? nullptr : all.front();
}

namespace {

// Moves the whole subtree by one offset. A node without extents is passed over, yet its children
// still move.
void shift_extents(AccessibleNode& node, int dx, int dy) {
    if (node.extents) {
        node.extents->x += dx;
        node.extents->y += dy;
    }
    for (AccessibleNode& child : node.children)
        shift_extents(child, dx, dy);
}

// A toolkit on Wayland knows no place on screen: it gives its widgets' places within their
// window's surface. The compositor tells where it put that surface (the window shown with the
// accessible window's name), so the places come on screen as they do on X.
void place_on_screen(std::vector<AccessibleNode>& windows, pid_t pid) {
    auto scene = read_scene();
    if (!scene)
        return;
    for (AccessibleNode& window : windows)
        for (const SceneView& view : scene.value())
            if (view.pid == pid && view.role == "xdg_toplevel" && view.title == window.name) {
                // A window at 100,50 turns a widget's 10,20 into 110,70; sizes stay. The offset is
                // added in place, so stopping at the first matching view keeps a second one of the
                // same title from shifting the tree twice.
                shift_extents(window, view.box.x, view.box.y);
                break;
            }
}

} // namespace

ws::Result<std::vector<AccessibleNode>> accessible_windows(const SandboxEnv& env, pid_t pid) {
    auto spawned = ClientProcess::spawn(python, {"-c", reader_script, std::to_string(pid)},
                                        client_environment(env));
    if (!spawned)
        return ws::error(spawned.message());
    std::unique_ptr<ClientProcess> reader = std::move(spawned).value();
    // This must come before the output is read, since it also gives the reader thread time to
    // collect the last of it. On a timeout the early return destroys the process object, which
    // ends the script.
    auto status = reader->wait_for_exit(generous_deadline);
    if (!status)
        return ws::error("the AT-SPI reader did not finish");
    if (!status->exited_with(0))
        return ws::error("the AT-SPI reader failed (" + status->describe() +
                         "): " + reader->stderr_text());

    // With exceptions turned off, bad JSON gives a discarded value that is not an array, so the
    // one check below covers both cases. An empty list passes and yields no windows.
    nlohmann::json parsed = nlohmann::json::parse(reader->stdout_text(), nullptr, false);
    if (!parsed.is_array())
        return ws::error("the AT-SPI reader printed no JSON list: " + reader->stdout_text());
    std::vector<AccessibleNode> windows;
    for (const nlohmann::json& window : parsed) {
        auto node = node_from_json(window);
        if (!node)
            return ws::error(node.message());
        windows.push_back(std::move(node).value());
    }
    if (wayland_run())
        place_on_screen(windows, pid);
    return windows;
}

const AccessibleNode* accessible_window(const std::vector<AccessibleNode>& windows,
                                        const std::string& name) {
    const AccessibleNode* found = nullptr;
    for (const AccessibleNode& window : windows) {
        if (window.name != name)
            continue;
        // A second window of the same name makes the lookup ambiguous, so it gives null just as
        // for no match: among A, B, A, only B can be found.
        if (found)
            return nullptr;
        found = &window;
    }
    return found;
}

} // namespace e2e
