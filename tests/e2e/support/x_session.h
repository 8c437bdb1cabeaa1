// Looks at the client's windows from outside, as a window manager or a user would: through the
// X server alone, with no help from the client. In a run whose clients talk Wayland, the same
// calls ask the compositor instead (compositor_scene.h), as far as it tells: window ids are then
// the compositor's surfaces, a hidden window is not there at all, and X properties are unknown.
#pragma once

#include "windowshell/result.h"

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

// Xlib's display type. Xlib.h itself stays out of headers: its macros (Status, None, True)
// collide with our types and GoogleTest's.
struct _XDisplay;

namespace e2e {

using XWindowId = unsigned long; // Xlib's Window

struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Size& size) {
    return out << size.width << 'x' << size.height;
}

// A rectangle of the screen in root window coordinates.
struct ScreenRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    bool contains(const ScreenRect& inner) const {
        return inner.x >= x && inner.y >= y && inner.x + inner.width <= x + width &&
               inner.y + inner.height <= y + height;
    }
    bool operator==(const ScreenRect&) const = default;
    int centre_x() const { return x + width / 2; }
    int centre_y() const { return y + height / 2; }
};

inline std::ostream& operator<<(std::ostream& out, const ScreenRect& r) {
    return out << r.width << 'x' << r.height << '+' << r.x << '+' << r.y;
}

class XConnection {
public:
    // Connects to $DISPLAY.
    static ws::Result<XConnection> open();
    ~XConnection();
    XConnection(XConnection&& other) noexcept;
    XConnection& operator=(XConnection&&) = delete;
    XConnection(const XConnection&) = delete;

    _XDisplay* display() const { return m_display; }
    XWindowId root() const;
    Size screen_size() const;

    // Sends what `request` asks of the server and waits for the answer; false if the server
    // answered with an error, such as for a window that has gone meanwhile. Windows come and go
    // while the tests look, so errors never end the process on this connection.
    bool without_error(const std::function<void()>& request) const;

private:
    explicit XConnection(_XDisplay* display) : m_display(display) {}
    _XDisplay* m_display;
};

struct WindowState {
    XWindowId id = 0;
    std::string title; // _NET_WM_NAME, UTF-8
    std::string wm_class_name;
    std::string wm_class_class;
    std::string app_id; // on Wayland, where WM_CLASS is not; empty on X
    bool mapped = false;
    int x = 0; // relative to the root window
    int y = 0;
    Size size;
    std::optional<Size> min_size; // from WM_NORMAL_HINTS
    std::optional<Size> max_size;
    // The window's whole surface: on Wayland, where the toolkit draws the window's shadow
    // around it and gives places inside the window relative to it; on X, the window itself.
    ScreenRect surface;

    // The part of the screen the window covers, menu bar included; on Wayland the title bar the
    // toolkit draws as well.
    ScreenRect area() const { return {x, y, size.width, size.height}; }
};

// The client's top-level windows, in stacking order: children of the root that belong to the
// process `pid` (by _NET_WM_PID), leaving out what GTK makes for itself: the client leader
// window, which names itself as WM_CLIENT_LEADER and is input-only, and override-redirect
// helpers such as the clipboard window.
std::vector<XWindowId> client_windows(const XConnection& x, pid_t pid);

// The pop-up windows of the process `pid` on screen now, such as its menus: mapped
// override-redirect children of the root that draw (not input-only) and are larger than the 1x1
// helpers toolkits keep.
std::vector<WindowState> client_popups(const XConnection& x, pid_t pid);

// The window's state now, or nothing if the window is gone.
std::optional<WindowState> window_state(const XConnection& x, XWindowId window);

// Whether the window is gone. The compositor of a Wayland run does not tell a destroyed window
// from a hidden one, so there it is gone once it is not shown.
bool window_gone(const XConnection& x, XWindowId window);

// The window named by WM_TRANSIENT_FOR, or nothing if it names none or the window is gone.
std::optional<XWindowId> transient_for(const XConnection& x, XWindowId window);

// The atom names in _NET_WM_STATE, such as "_NET_WM_STATE_MODAL".
std::vector<std::string> net_wm_state(const XConnection& x, XWindowId window);

// A text property of the window (STRING or UTF8_STRING), or nothing if it has none.
std::optional<std::string> text_property(const XConnection& x, XWindowId window,
                                         const char* name);

// The whole screen as a PNG file.
ws::Status save_screenshot(const XConnection& x, const std::string& path);
// The window's area of the screen as a PNG file: what the user sees of it, menu bar included.
ws::Status save_window_screenshot(const XConnection& x, XWindowId window, const std::string& path);
// Writes one rectangle of the screen as a PNG file; the other two are made with it.
ws::Status save_area_screenshot(const XConnection& x, const ScreenRect& area,
                                const std::string& path);

// How many distinct colours the screen shows in the rectangle; a window that is mapped but
// not drawn yet shows one.
ws::Result<size_t> colour_count(const XConnection& x, const ScreenRect& area);

struct RootEvent {
    // `property` is any property change on a window created since the log started, such as
    // its title or size hints being set; it carries no detail and only wakes waiters.
    enum class Kind { created, mapped, unmapped, configured, destroyed, property };
    Kind kind;
    XWindowId window;
    int x = 0, y = 0, width = 0, height = 0; // for created and configured
    bool override_redirect = false;
    // When the test read the event: never earlier than the event itself, at most a little later,
    // since the log is read as soon as the server sends.
    std::chrono::system_clock::time_point seen_at{};
};

// Records what happens to the root window's children from the moment it is made, so a test can
// see the order in which the client creates, sizes and maps its windows, not only the end state.
// In a Wayland run it records what changed in the compositor's scene between two looks instead,
// at each wait and each read: a window shown (created and mapped), moved or resized
// (configured) and no longer shown (unmapped); X's property changes, and a window created
// hidden, have no counterpart there.
class RootEventLog {
public:
    static ws::Result<RootEventLog> start();

    // Waits until the recorded events satisfy the predicate; false at the deadline.
    bool wait_for(const std::function<bool(const std::vector<RootEvent>&)>& done,
                  std::chrono::steady_clock::duration deadline);

    // Everything recorded so far, after reading whatever the server has sent.
    const std::vector<RootEvent>& events();

    std::string describe();

private:
    explicit RootEventLog(XConnection x) : m_x(std::move(x)) {}
    void drain();
    void drain_scene();

    XConnection m_x;
    std::vector<RootEvent> m_events;
    // In a Wayland run, the client windows the compositor showed at the last look, where they
    // were: the log's events are the differences between two looks.
    std::map<XWindowId, ScreenRect> m_scene;
};

// The window the window manager has made active (_NET_ACTIVE_WINDOW on the root), if any; and
// whether a window manager runs (_NET_SUPPORTING_WM_CHECK on the root).
std::optional<XWindowId> active_window(const XConnection& x);
bool window_manager_runs(const XConnection& x);
// The client windows a window manager manages (_NET_CLIENT_LIST), which it has reparented into
// its frames, so that they are no children of the root any more.
std::vector<XWindowId> managed_windows(const XConnection& x);

// The X server's own screen saver, which blanks the display after a time without input unless
// a client suspends it: its timeout, and whether it is on now.
void set_screen_saver_timeout(const XConnection& x, int seconds);
bool screen_saver_active(const XConnection& x);

} // namespace e2e
