/*
 * Plays the user's mouse and keyboard, and the window manager that would raise, focus or close
 * windows. The mouse and key functions fake input through XTest after checking that the server has
 * it, while activate_window and request_close send ordinary requests under without_error, since
 * their window may be gone. Both kinds wait for the server, not for the client, so a test must
 * still wait for the effect.
 */
#include "support/x_input.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#undef Status // Xlib's macro for int would turn ws::Status into ws::int

namespace e2e {

namespace {

ws::Status require_xtest(Display* display) {
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor))
        return ws::error("the X server has no XTEST extension");
    return {};
}

} // namespace

ws::Status click(const XConnection& x, int root_x, int root_y, MouseButton button) {
    Display* display = x.display();
    if (ws::Status xtest = require_xtest(display); !xtest)
        return xtest;
    XTestFakeMotionEvent(display, DefaultScreen(display), root_x, root_y, CurrentTime);
    // The enumerators carry X's button numbers, so right goes out as 3.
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
    Display* display = x.display();
    bool done = x.without_error([&] {
        XRaiseWindow(display, window);
        // The server refuses the focus to a window that is not viewable, so an unmapped window
        // ends as an error.
        XSetInputFocus(display, window, RevertToParent, CurrentTime);
    });
    if (!done)
        return ws::error("the window is gone or not viewable");
    return {};
}

ws::Status request_close(const XConnection& x, XWindowId window) {
    Display* display = x.display();
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the event to the client that created the
    // window. Success means it was sent; the client decides whether to close.
    if (!x.without_error([&] { XSendEvent(display, window, False, NoEventMask, &event); }))
        return ws::error("the window is gone");
    return {};
}

} // namespace e2e
