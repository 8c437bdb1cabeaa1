// The Wayland compositor's side of the display, for runs whose clients talk Wayland: which
// surfaces it shows, whose they are, their titles, application ids and places. X sees only the
// compositor's own output window then, so the window helpers of x_session.h ask here instead.
#pragma once

#include "support/x_session.h"

#include "windowshell/result.h"

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace e2e {

// Whether this run's clients talk to a Wayland compositor instead of the X server: sandbox.sh
// exports WAYLAND_DISPLAY for the whole run then (RITMO_E2E_WAYLAND=1).
bool wayland_run();

// The first line of a test that cannot hold when the client talks Wayland: it is skipped in such
// a run, and the one line says why.
#define RITMO_SKIP_ON_WAYLAND(why)                                                                 \
    if (::e2e::wayland_run())                                                                      \
    GTEST_SKIP() << "on Wayland: " << why

// One view of the compositor's scene: a surface on screen, with what the shell knows of it.
struct SceneView {
    std::string role; // "xdg_toplevel", "xdg_popup", "wl_pointer-cursor", ...
    pid_t pid = 0;
    unsigned surface = 0; // the surface's object id, unique within its client
    std::string title;
    std::string app_id;
    ScreenRect box; // the whole surface, shadows included
    // What the client declared opaque; for a toolkit's window with drawn decorations this is the
    // window itself without its shadow.
    std::optional<ScreenRect> opaque;
    // The id the window helpers know the window by (see read_scene).
    XWindowId window = 0;

    // The window as the user sees it: the opaque part where there is one.
    ScreenRect area() const { return opaque.value_or(box); }
};

// Parses weston's "scene-graph" debug stream. Views come in the compositor's stacking order,
// the topmost first; only those the compositor shows are in it, so a hidden window has none.
std::vector<SceneView> parse_scene_graph(std::string_view text);

// The compositor's scene now, read with weston-debug (weston runs with --debug in a Wayland run).
// Each top-level view gets an id that the window helpers pass around as they do X window ids,
// the same at every look: a toolkit may show a hidden window again as a new surface (GTK 3 does),
// and uses the ids of its gone surfaces again, so a window shown again under the title it was
// hidden with keeps the id it had. Other views have their surface's id.
ws::Result<std::vector<SceneView>> read_scene();

// The view's own id: its client and its surface.
XWindowId surface_window_id(const SceneView& view);
inline XWindowId scene_window_id(const SceneView& view) {
    return view.window ? view.window : surface_window_id(view);
}
inline bool scene_view_is(const SceneView& view, XWindowId window) {
    return scene_window_id(view) == window;
}

} // namespace e2e
