#include "support/x_actions.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#undef Status // Xlib's macro for int would turn ws::Status into ws::int

#include <memory>

namespace e2e {

namespace {

// One 8-bit colour channel of a TrueColor pixel, wherever the visual puts it.
guchar channel(unsigned long pixel, unsigned long mask) {
    if (mask == 0)
        return 0;
    unsigned long value = (pixel & mask) >> __builtin_ctzl(mask);
    unsigned long top = mask >> __builtin_ctzl(mask);
    return static_cast<guchar>(value * 255 / top);
}

} // namespace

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
    XTestFakeMotionEvent(display, DefaultScreen(display), state->x + x_offset, state->y + y_offset,
                         CurrentTime);
    const auto number = static_cast<unsigned>(button);
    XTestFakeButtonEvent(display, number, True, CurrentTime);
    XTestFakeButtonEvent(display, number, False, CurrentTime);
    XSync(display, False);
    return {};
}

ws::Status save_window_screenshot(const XConnection& x, XWindowId window, const std::string& path) {
    auto state = window_state(x, window);
    if (!state || !state->mapped)
        return ws::error("the window is gone or not shown");
    Display* display = x.display();
    XImage* image =
        XGetImage(display, x.root(), state->x, state->y, static_cast<unsigned>(state->size.width),
                  static_cast<unsigned>(state->size.height), AllPlanes, ZPixmap);
    if (!image)
        return ws::error("cannot read the window's part of the screen");
    auto destroy = [](XImage* i) { XDestroyImage(i); };
    std::unique_ptr<XImage, decltype(destroy)> owned(image, destroy);

    GdkPixbuf* raw = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, image->width, image->height);
    if (!raw)
        return ws::error("cannot allocate the picture");
    std::unique_ptr<GdkPixbuf, void (*)(gpointer)> pixbuf(raw, g_object_unref);
    guchar* pixels = gdk_pixbuf_get_pixels(raw);
    const int stride = gdk_pixbuf_get_rowstride(raw);
    for (int row = 0; row < image->height; ++row)
        for (int column = 0; column < image->width; ++column) {
            unsigned long pixel = XGetPixel(image, column, row);
            guchar* out = pixels + row * stride + column * 3;
            out[0] = channel(pixel, image->red_mask);
            out[1] = channel(pixel, image->green_mask);
            out[2] = channel(pixel, image->blue_mask);
        }
    GError* error = nullptr;
    if (!gdk_pixbuf_save(raw, path.c_str(), "png", &error, nullptr)) {
        std::string message = error ? error->message : "unknown error";
        g_clear_error(&error);
        return ws::error("cannot write " + path + ": " + message);
    }
    return {};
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
