/*
 * Clicks into windows, pictures them and lists pop-ups, working from outside through the X
 * connection it is given. Positions come from window_state at the time of the call, because a
 * window may have moved or gone since the test last looked. Clicks are faked through XTest, so the
 * server routes them like those of a real mouse.
 */
#include "support/x_actions.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#undef Status // Xlib's macro for int would turn ws::Status into ws::int

#include <memory>

namespace e2e {

ws::Status click(const XConnection& x, XWindowId window, int x_offset, int y_offset,
                 MouseButton button) {
    Display* display = x.display();
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor))
        return ws::error("the X server has no XTEST extension");
    auto state = window_state(x, window);
    if (!state || !state->mapped)
        return ws::error("the window is gone or not shown");
    // Without a window manager nothing raises the window under the pointer, so the test does.
    XRaiseWindow(display, window);
    // XTest takes root coordinates, so the window's corner is added to the offset: a window at
    // (100, 50) clicked at (10, 20) puts the pointer at (110, 70).
    XTestFakeMotionEvent(display, DefaultScreen(display), state->x + x_offset, state->y + y_offset,
                         CurrentTime);
    const auto number = static_cast<unsigned>(button);
    XTestFakeButtonEvent(display, number, True, CurrentTime);
    XTestFakeButtonEvent(display, number, False, CurrentTime);
    // Xlib buffers requests; this sends them and waits until the server has processed them, though
    // the client may not have reacted yet.
    XSync(display, False);
    return {};
}

ws::Status save_window_screenshot(const XConnection& x, XWindowId window, const std::string& path) {
    auto state = window_state(x, window);
    if (!state || !state->mapped)
        return ws::error("the window is gone or not shown");
    return save_area_screenshot(x, state->x, state->y, state->size.width, state->size.height, path);
}

} // namespace e2e

namespace e2e {

std::vector<WindowState> shown_popups(const XConnection& x) {
    Display* display = x.display();
    Window root_return = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    XSync(display, False);
    if (!XQueryTree(display, x.root(), &root_return, &parent, &children, &count))
        return {};
    std::vector<WindowState> popups;
    for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes attributes{};
        // A window can vanish after the tree was read; it is then skipped and the rest are still
        // looked at.
        if (!XGetWindowAttributes(display, children[i], &attributes))
            continue;
        if (!attributes.override_redirect || attributes.map_state != IsViewable ||
            attributes.width <= 1 || attributes.height <= 1)
            continue;
        if (auto state = window_state(x, children[i]))
            popups.push_back(*state);
    }
    if (children)
        XFree(children);
    return popups;
}

} // namespace e2e
