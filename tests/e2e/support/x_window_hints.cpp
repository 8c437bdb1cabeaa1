#include "support/x_window_hints.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#undef Status // Xlib's macro for int would turn ws::Status into ws::int

namespace e2e {

std::optional<XWindowId> transient_for(const XConnection& x, XWindowId window) {
    Window owner = 0;
    // XConnection::open installed a handler that counts errors, so a window that has gone
    // only makes this call fail.
    if (!XGetTransientForHint(x.display(), window, &owner) || owner == 0)
        return std::nullopt;
    return owner;
}

std::vector<std::string> net_wm_state(const XConnection& x, XWindowId window) {
    Display* display = x.display();
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<std::string> names;
    if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_STATE", False), 0, 1024,
                           False, XA_ATOM, &type, &format, &count, &after, &data) != Success)
        return names;
    if (data && type == XA_ATOM && format == 32) {
        const Atom* atoms = reinterpret_cast<const Atom*>(data);
        for (unsigned long i = 0; i < count; ++i) {
            char* name = XGetAtomName(display, atoms[i]);
            if (name) {
                names.emplace_back(name);
                XFree(name);
            }
        }
    }
    if (data)
        XFree(data);
    return names;
}

} // namespace e2e
