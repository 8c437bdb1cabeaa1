#include "support/x_input.h"

#include "support/compositor_scene.h"
#include "support/sandbox_env.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#undef Status // Xlib's macro for int would turn ws::Status into ws::int

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

namespace e2e {

namespace {

ws::Status require_xtest(Display* display) {
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor))
        return ws::error("the X server has no XTEST extension");
    return {};
}

// In a Wayland run the pointer reaches the client through the compositor's X window, and the
// compositor moves its own pointer by the difference between X's motion events, except when the
// X pointer enters its window, which places it where X has it. So the pointer leaves through
// the screen's bottom row, which sandbox.sh keeps below the compositor's output, and comes back
// in at the point, after which both pointers agree.
void enter_compositor_at(Display* display, int root_x, int root_y) {
    const int screen = DefaultScreen(display);
    XTestFakeMotionEvent(display, screen, root_x, DisplayHeight(display, screen) - 1, CurrentTime);
    XTestFakeMotionEvent(display, screen, root_x, root_y, CurrentTime);
}

// Waits until the compositor has taken the pointer to the point and given it to the surface
// there: its cursor is then the one that surface's client set, where the point is. A click sent
// sooner could reach the surface the pointer left.
void wait_for_pointer_at(int root_x, int root_y) {
    auto inside = [&](const ScreenRect& r) {
        return root_x >= r.x && root_y >= r.y && root_x < r.x + r.width && root_y < r.y + r.height;
    };
    poll_until(
        [&] {
            auto scene = read_scene();
            if (!scene)
                return true;
            const SceneView* cursor = nullptr;
            const SceneView* under = nullptr;
            for (const SceneView& view : scene.value()) {
                if (view.role == "wl_pointer-cursor")
                    cursor = cursor ? cursor : &view;
                else if (!under && inside(view.box))
                    under = &view;
            }
            return cursor && inside(cursor->box) && (!under || cursor->pid == under->pid);
        },
        std::chrono::seconds(5));
}

bool button_held(Display* display) {
    Window root = 0, child = 0;
    int root_x = 0, root_y = 0, x = 0, y = 0;
    unsigned mask = 0;
    XQueryPointer(display, DefaultRootWindow(display), &root, &child, &root_x, &root_y, &x, &y,
                  &mask);
    return (mask & (Button1Mask | Button2Mask | Button3Mask)) != 0;
}

// The toolkits draw the title bar themselves on Wayland (weston decorates nothing): its middle
// row holds the title, where a click only activates, and the close button is this far from the
// window's top right corner.
constexpr int title_bar_middle = 17;
constexpr int close_button_from_right = 18;

struct Point {
    int x = 0;
    int y = 0;
};

// Where a click reaches the window: the window's view and every view the compositor stacks
// above it, whose whole surface (shadow and resize border included) may take the click.
struct Placement {
    ScreenRect area;
    std::vector<ScreenRect> above;

    bool uncovered(Point p) const {
        for (const ScreenRect& r : above)
            if (p.x >= r.x && p.y >= r.y && p.x < r.x + r.width && p.y < r.y + r.height)
                return false;
        return true;
    }
};

std::optional<Placement> placement_of(XWindowId window) {
    auto scene = read_scene();
    if (!scene)
        return std::nullopt;
    Placement placement;
    for (const SceneView& view : scene.value()) {
        if (scene_view_is(view, window) && view.role == "xdg_toplevel") {
            placement.area = view.area();
            return placement;
        }
        if (view.role != "wl_pointer-cursor")
            placement.above.push_back(view.box);
    }
    return std::nullopt;
}

// A point of the title bar that no other window covers, from the middle outwards, keeping clear
// of the buttons at its ends.
std::optional<Point> free_title_point(const Placement& placement) {
    const ScreenRect& a = placement.area;
    const int y = a.y + title_bar_middle;
    for (int offset = 0; offset < a.width / 2 - 60; offset += 16)
        for (int x : {a.centre_x() - offset, a.centre_x() + offset})
            if (placement.uncovered({x, y}))
                return Point{x, y};
    return std::nullopt;
}

// Clicks where `target` says, once no other window covers that point: first into the window's
// title bar, which makes the compositor raise it, then again until the deadline while another
// window still covers the point.
ws::Status click_uncovered(const XConnection& x, XWindowId window,
                           const std::function<std::optional<Point>(const Placement&)>& target) {
    std::optional<Point> point;
    bool raised = false;
    const auto until = std::chrono::steady_clock::now() + generous_deadline;
    for (;;) {
        auto placement = placement_of(window);
        if (!placement)
            return ws::error("the window is gone or not shown");
        point = target(*placement);
        if (point && placement->uncovered(*point))
            return click(x, point->x, point->y);
        if (!raised) {
            if (auto title = free_title_point(*placement)) {
                if (ws::Status clicked = click(x, title->x, title->y); !clicked)
                    return clicked;
                raised = true;
            }
        }
        if (std::chrono::steady_clock::now() >= until)
            return ws::error("other windows cover the window's title bar");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

} // namespace

ws::Status click(const XConnection& x, int root_x, int root_y, MouseButton button) {
    Display* display = x.display();
    if (ws::Status xtest = require_xtest(display); !xtest)
        return xtest;
    if (wayland_run()) {
        enter_compositor_at(display, root_x, root_y);
        XSync(display, False);
        wait_for_pointer_at(root_x, root_y);
    } else {
        XTestFakeMotionEvent(display, DefaultScreen(display), root_x, root_y, CurrentTime);
    }
    const auto number = static_cast<unsigned>(button);
    XTestFakeButtonEvent(display, number, True, CurrentTime);
    XTestFakeButtonEvent(display, number, False, CurrentTime);
    XSync(display, False);
    return {};
}

ws::Status move_pointer(const XConnection& x, int root_x, int root_y) {
    Display* display = x.display();
    if (ws::Status xtest = require_xtest(display); !xtest)
        return xtest;
    // A drag under way must not leave the compositor's window; once inside, both pointers move
    // alike.
    if (wayland_run() && !button_held(display))
        enter_compositor_at(display, root_x, root_y);
    else
        XTestFakeMotionEvent(display, DefaultScreen(display), root_x, root_y, CurrentTime);
    XSync(display, False);
    return {};
}

namespace {

// Sends one half of a click. A press stays in force on the server until the same button is
// released, so the two calls belong in pairs.
ws::Status set_button(const XConnection& x, MouseButton button, bool down) {
    Display* display = x.display();
    if (ws::Status xtest = require_xtest(display); !xtest)
        return xtest;
    XTestFakeButtonEvent(display, static_cast<unsigned>(button), down ? True : False, CurrentTime);
    XSync(display, False);
    return {};
}

} // namespace

ws::Status press_button(const XConnection& x, MouseButton button) {
    return set_button(x, button, true);
}

ws::Status release_button(const XConnection& x, MouseButton button) {
    return set_button(x, button, false);
}

ws::Status press_key(const XConnection& x, const std::string& key,
                     const std::vector<std::string>& modifiers) {
    Display* display = x.display();
    if (ws::Status xtest = require_xtest(display); !xtest)
        return xtest;
    // All key names are looked up before the first key goes down, so an unknown name returns an
    // error without leaving a modifier held.
    std::vector<KeyCode> held;
    for (const std::string& name : modifiers) {
        KeyCode code = XKeysymToKeycode(display, XStringToKeysym(name.c_str()));
        if (code == 0)
            return ws::error("no key for " + name);
        held.push_back(code);
    }
    // This finds a physical key, not a character: Shift is not added, so a capital needs Shift_L
    // among the modifiers.
    KeyCode code = XKeysymToKeycode(display, XStringToKeysym(key.c_str()));
    if (code == 0)
        return ws::error("no key for " + key);
    for (KeyCode modifier : held)
        XTestFakeKeyEvent(display, modifier, True, CurrentTime);
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
    for (auto it = held.rbegin(); it != held.rend(); ++it)
        XTestFakeKeyEvent(display, *it, False, CurrentTime);
    XSync(display, False);
    return {};
}

ws::Status activate_window(const XConnection& x, XWindowId window) {
    if (wayland_run()) {
        // The compositor activates and raises the window a user clicks into; its title is where
        // a click does nothing else.
        return click_uncovered(x, window, free_title_point);
    }
    Display* display = x.display();
    bool done = x.without_error([&] {
        XRaiseWindow(display, window);
        XSetInputFocus(display, window, RevertToParent, CurrentTime);
    });
    if (!done)
        return ws::error("the window is gone or not viewable");
    return {};
}

ws::Status request_close(const XConnection& x, XWindowId window) {
    if (wayland_run()) {
        // The compositor draws no close button; the toolkit's own is the user's way.
        return click_uncovered(x, window, [](const Placement& p) -> std::optional<Point> {
            return Point{p.area.x + p.area.width - close_button_from_right,
                         p.area.y + title_bar_middle};
        });
    }
    Display* display = x.display();
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    if (!x.without_error([&] { XSendEvent(display, window, False, NoEventMask, &event); }))
        return ws::error("the window is gone");
    return {};
}

} // namespace e2e
