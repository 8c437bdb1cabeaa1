// Looks at the client's windows from outside, as a window manager or a user would: through the
// X server alone, with no help from the client.
#pragma once

#include "windowshell/result.h"

#include <sys/types.h>

#include <chrono>
#include <functional>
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

private:
    explicit XConnection(_XDisplay* display) : m_display(display) {}
    _XDisplay* m_display;
};

struct WindowState {
    XWindowId id = 0;
    std::string title; // _NET_WM_NAME, UTF-8
    std::string wm_class_name;
    std::string wm_class_class;
    bool mapped = false;
    int x = 0; // relative to the root window
    int y = 0;
    Size size;
    std::optional<Size> min_size; // from WM_NORMAL_HINTS
    std::optional<Size> max_size;
};

// The client's top-level windows, in stacking order: children of the root that belong to the
// process `pid` (by _NET_WM_PID), leaving out what GTK makes for itself: the client leader
// window, which names itself as WM_CLIENT_LEADER and is input-only, and override-redirect
// helpers such as the clipboard window.
std::vector<XWindowId> client_windows(const XConnection& x, pid_t pid);

// The window's state now, or nothing if the window is gone.
std::optional<WindowState> window_state(const XConnection& x, XWindowId window);

// What a window manager sends when the user clicks the close button.
ws::Status request_close(const XConnection& x, XWindowId window);

// Focuses the window and types one key with the given modifier keys held, through XTest.
ws::Status press_key(const XConnection& x, XWindowId window, const std::string& key,
                     const std::vector<std::string>& modifiers = {});

// The whole screen as a PNG file.
ws::Status save_screenshot(const XConnection& x, const std::string& path);
// Writes one rectangle of the screen, in root coordinates, as a PNG file.
ws::Status save_area_screenshot(const XConnection& x, int left, int top, int width, int height,
                                const std::string& path);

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

    XConnection m_x;
    std::vector<RootEvent> m_events;
};

} // namespace e2e
