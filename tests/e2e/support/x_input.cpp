#include "support/x_input.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#undef Status // Xlib's macro for int would turn ws::Status into ws::int

#include <memory>
#include <set>

namespace e2e {

namespace {

struct XFreeDeleter {
    void operator()(void* data) const {
        if (data)
            XFree(data);
    }
};

bool has_xtest(Display* display) {
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    return XTestQueryExtension(display, &event_base, &error_base, &major, &minor);
}

// The window's _NET_WM_PID. Windows come and go while the tests look, and XConnection has
// made errors on vanished ones harmless, so a failed read means no owner.
bool owned_by(Display* display, Window window, pid_t pid) {
    Atom atom = XInternAtom(display, "_NET_WM_PID", False);
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* raw = nullptr;
    int read = XGetWindowProperty(display, window, atom, 0, 1, False, XA_CARDINAL, &type, &format,
                                  &items, &after, &raw);
    std::unique_ptr<unsigned char, XFreeDeleter> data(raw);
    if (read != Success || format != 32 || items < 1 || !data)
        return false;
    return static_cast<pid_t>(reinterpret_cast<unsigned long*>(data.get())[0]) == pid;
}

} // namespace

ws::Status click_at(const XConnection& x, int root_x, int root_y) {
    Display* display = x.display();
    if (!has_xtest(display))
        return ws::error("the X server has no XTEST extension");
    XTestFakeMotionEvent(display, DefaultScreen(display), root_x, root_y, CurrentTime);
    XTestFakeButtonEvent(display, Button1, True, CurrentTime);
    XTestFakeButtonEvent(display, Button1, False, CurrentTime);
    XSync(display, False);
    return {};
}

ws::Status type_key(const XConnection& x, const std::string& key,
                    const std::vector<std::string>& modifiers) {
    Display* display = x.display();
    if (!has_xtest(display))
        return ws::error("the X server has no XTEST extension");
    std::vector<KeyCode> held;
    for (const std::string& name : modifiers) {
        KeyCode code = XKeysymToKeycode(display, XStringToKeysym(name.c_str()));
        if (code == 0)
            return ws::error("no key for " + name);
        held.push_back(code);
    }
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

std::vector<WindowState> client_popups(const XConnection& x, pid_t pid) {
    Display* display = x.display();
    Window root_return = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, x.root(), &root_return, &parent, &children, &count))
        return {};
    std::unique_ptr<Window, XFreeDeleter> owned(children);

    std::vector<WindowState> popups;
    for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(display, children[i], &attributes) ||
            attributes.c_class != InputOutput || !attributes.override_redirect ||
            attributes.map_state != IsViewable || !owned_by(display, children[i], pid))
            continue;
        if (auto state = window_state(x, children[i]))
            popups.push_back(*state);
    }
    return popups;
}

ws::Result<size_t> colour_count(const XConnection& x, const ScreenRect& area) {
    if (area.width <= 0 || area.height <= 0)
        return ws::error("an empty area has no colours");
    XImage* image =
        XGetImage(x.display(), x.root(), area.x, area.y, static_cast<unsigned>(area.width),
                  static_cast<unsigned>(area.height), AllPlanes, ZPixmap);
    if (!image)
        return ws::error("cannot read the screen there");
    auto destroy = [](XImage* i) { XDestroyImage(i); };
    std::unique_ptr<XImage, decltype(destroy)> owned(image, destroy);
    std::set<unsigned long> colours;
    for (int row = 0; row < image->height; ++row)
        for (int column = 0; column < image->width; ++column)
            colours.insert(XGetPixel(image, column, row));
    return colours.size();
}

} // namespace e2e
