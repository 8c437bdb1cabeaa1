/*
 * Finds a process's windows, reads their state, takes pictures of the screen and logs window
 * changes. The window queries follow one of two paths: in a Wayland run they read the compositor's
 * scene, otherwise they ask the X server, with requests wrapped so that an error becomes an empty
 * answer. The Wayland path shares one table of windows seen, filled by client_windows and by the
 * event log's looks at the scene; window_state falls back on it to describe a hidden window.
 * Pictures come from the X root window's pixels in both runs. XConnection::open installs the error
 * handler that the wrapped requests rely on, so it has to come first.
 */
#include "support/x_session.h"

#include "support/compositor_scene.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/scrnsaver.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <poll.h>

#undef Status // Xlib's macro for int would turn ws::Status into ws::int

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

namespace e2e {

namespace {

// Windows come and go while the tests look at them, and Xlib's default handler ends the process
// on the first BadWindow. Errors are counted instead and checked around each request.
int g_x_errors = 0;

// Xlib calls this while it reads from the server, so the count moves during Xlib calls such as
// XSync. Xlib ignores the returned value.
int count_error(Display*, XErrorEvent*) {
    ++g_x_errors;
    return 0;
}

void install_error_handler() {
    // The comma expression makes the call part of a static's initialiser, which runs once per
    // process however many connections are opened.
    static const bool installed = (XSetErrorHandler(count_error), true);
    (void)installed;
}

// Runs `request` and reports whether the server answered it without an error.
template <typename F> bool without_x_error(Display* display, F&& request) {
    // Errors arrive asynchronously. This first sync brings in those of earlier requests, so that
    // they are counted before `before` is read and not blamed on `request`.
    XSync(display, False);
    int before = g_x_errors;
    request();
    // Waits until the server has handled the request; without it the count would be compared
    // before an error could arrive.
    XSync(display, False);
    return g_x_errors == before;
}

struct XFreeDeleter {
    void operator()(void* data) const {
        if (data)
            XFree(data);
    }
};

// One property's raw value.
struct Property {
    // None after a read means that the window lacks the property.
    Atom type = None;
    // Bits per item: 8, 16 or 32. Xlib hands over 32-bit items as an array of unsigned long, so on
    // a 64-bit system each takes eight bytes in `data`. `items` counts items, not bytes.
    int format = 0;
    unsigned long items = 0;
    std::unique_ptr<unsigned char, XFreeDeleter> data;
};

// Reads a property of any type; callers check the format before they interpret the bytes. Nothing
// is returned when the window is gone or lacks the property. The length asked for is in 32-bit
// units, so 1 << 20 allows up to 4 MiB.
std::optional<Property> get_property(Display* display, Window window, const char* name) {
    Atom atom = XInternAtom(display, name, False);
    Property property;
    unsigned long after = 0;
    unsigned char* raw = nullptr;
    bool answered = without_x_error(display, [&] {
        if (XGetWindowProperty(display, window, atom, 0, 1 << 20, False, AnyPropertyType,
                               &property.type, &property.format, &property.items, &after,
                               &raw) != Success)
            raw = nullptr;
    });
    // Taken over before the checks, so that the early return frees the buffer too.
    property.data.reset(raw);
    if (!answered || property.type == None)
        return std::nullopt;
    return property;
}

// The property's first 32-bit item. Its type is not checked, which lets client_windows read
// WM_CLIENT_LEADER, a window id, in the same way as the process number in _NET_WM_PID.
std::optional<unsigned long> cardinal_property(Display* display, Window window, const char* name) {
    auto property = get_property(display, window, name);
    if (!property || property->format != 32 || property->items < 1)
        return std::nullopt;
    return reinterpret_cast<unsigned long*>(property->data.get())[0];
}

// Whether the window's _NET_WM_PID names the process.
bool owned_by(Display* display, Window window, pid_t pid) {
    // A window that does not state its process belongs to none here, and so stays out of the lists
    // built on this check.
    auto owner = cardinal_property(display, window, "_NET_WM_PID");
    return owner && static_cast<pid_t>(*owner) == pid;
}

// The window's attributes; false once the window is gone.
bool attributes_of(Display* display, Window window, XWindowAttributes& attributes) {
    bool read = false;
    bool answered = without_x_error(
        display, [&] { read = XGetWindowAttributes(display, window, &attributes) != 0; });
    return answered && read;
}

// The root window's children now, bottom of the stack first.
std::vector<Window> root_children(const XConnection& x) {
    // The list is a snapshot: a window in it may be gone by the time a caller looks, so callers
    // query each one through error-checked requests.
    Window root_return = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(x.display(), x.root(), &root_return, &parent, &children, &count))
        return {};
    // XQueryTree allocates the array, so it is freed here once the copy is made. Without children
    // the pointer is null and the count 0, which gives an empty vector.
    std::unique_ptr<Window, XFreeDeleter> owned(children);
    return std::vector<Window>(children, children + count);
}

struct XImageDeleter {
    void operator()(XImage* image) const {
        // XDestroyImage frees the pixel data along with the structure, which XFree on the image
        // alone would not.
        if (image)
            XDestroyImage(image);
    }
};

// The pixels the screen shows in the rectangle, or null if the server cannot give them.
std::unique_ptr<XImage, XImageDeleter> read_screen(const XConnection& x, const ScreenRect& area) {
    // A negative size would turn into a huge one in the unsigned casts below. A rectangle that
    // reaches past the root window's edge is refused by the server, and XGetImage then returns
    // null.
    if (area.width <= 0 || area.height <= 0)
        return nullptr;
    return std::unique_ptr<XImage, XImageDeleter>(
        XGetImage(x.display(), x.root(), area.x, area.y, static_cast<unsigned>(area.width),
                  static_cast<unsigned>(area.height), AllPlanes, ZPixmap));
}

// The compositor's views of one client in a Wayland run, bottom of the stack first as X gives
// its windows; nothing where the compositor cannot be asked.
std::vector<SceneView> scene_views_of(pid_t pid, const std::string& role, bool* read = nullptr) {
    auto scene = read_scene();
    std::vector<SceneView> views;
    // Lets a caller tell a client without views from a scene that could not be read; the returned
    // list is empty in both cases.
    if (read)
        *read = scene.ok();
    if (!scene)
        return views;
    // The scene lists the topmost view first, hence the walk backwards.
    for (auto it = scene.value().rbegin(); it != scene.value().rend(); ++it)
        if (it->pid == pid && it->role == role)
            views.push_back(*it);
    return views;
}

// Every client window the compositor has shown in this process, as last seen. The compositor
// forgets a window it no longer shows, where X keeps it unmapped; the tests ask after hidden
// windows, so they are kept here as unmapped. A destroyed window stays among them too.
std::map<XWindowId, WindowState>& seen_windows() {
    // Shared by every connection and log in the process. Entries are overwritten but not removed,
    // so the table grows with each new window id.
    static std::map<XWindowId, WindowState> seen;
    return seen;
}

pid_t pid_of(XWindowId window) {
    // In a Wayland run the window id carries the process number in its upper 32 bits:
    // 0x109200000005 gives 0x1092, process 4242. An id from the X server fits in 32 bits and would
    // give 0.
    return static_cast<pid_t>(window >> 32);
}

WindowState scene_state(const SceneView& view);

// Notes a window the compositor shows now among those seen.
void remember_shown(const WindowState& state) {
    // Replaces an earlier entry, so a window hidden later is described by the title and place it
    // had when last seen.
    seen_windows()[state.id] = state;
}

WindowState scene_state(const SceneView& view) {
    WindowState state;
    state.id = scene_window_id(view);
    state.title = view.title;
    state.app_id = view.app_id;
    // The compositor shows only the surfaces it maps.
    state.mapped = true;
    // The area is the window proper, while the view's box is the whole surface, shadow and resize
    // border included. Size limits and the WM_CLASS fields are not filled in here, as they are
    // read from X properties.
    const ScreenRect area = view.area();
    state.x = area.x;
    state.y = area.y;
    state.size = {area.width, area.height};
    state.surface = view.box;
    return state;
}

} // namespace

ws::Result<XConnection> XConnection::open() {
    install_error_handler();
    // A null name makes Xlib use the DISPLAY environment variable.
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return ws::error("cannot open the X display");
    return XConnection(display);
}

XConnection::~XConnection() {
    // Null after a move, when another object owns the display and will close it.
    if (m_display)
        XCloseDisplay(m_display);
}

XConnection::XConnection(XConnection&& other) noexcept
    : m_display(std::exchange(other.m_display, nullptr)) {}

Window XConnection::root() const {
    return DefaultRootWindow(m_display);
}

bool XConnection::without_error(const std::function<void()>& request) const {
    return without_x_error(m_display, request);
}

Size XConnection::screen_size() const {
    int screen = DefaultScreen(m_display);
    return {DisplayWidth(m_display, screen), DisplayHeight(m_display, screen)};
}

// Lists a process's main windows, hidden ones included. On X it looks at direct children of the
// root, so it relies on no window manager wrapping them in frames of its own.
std::vector<Window> client_windows(const XConnection& x, pid_t pid) {
    if (wayland_run()) {
        std::vector<Window> shown;
        std::vector<std::string> shown_titles;
        auto& seen = seen_windows();
        bool read = false;
        const auto views = scene_views_of(pid, "xdg_toplevel", &read);
        // With an unreadable scene `views` is empty, and going on would list the remembered
        // windows as if they had all been hidden.
        if (!read)
            return {};
        for (const SceneView& view : views) {
            const WindowState state = scene_state(view);
            remember_shown(state);
            shown.push_back(state.id);
            shown_titles.push_back(state.title);
        }
        // A hidden window whose title a shown one has is taken to be that one, shown again.
        std::vector<Window> found;
        // Say "Chat" was seen as window A and is shown now as window B: A is left out and B
        // listed. Hidden windows are compared with shown ones and not with each other, so two
        // hidden ones that share a title both stay.
        for (const auto& [id, state] : seen)
            if (pid_of(id) == pid && std::find(shown.begin(), shown.end(), id) == shown.end() &&
                std::find(shown_titles.begin(), shown_titles.end(), state.title) ==
                    shown_titles.end())
                found.push_back(id);
        // Hidden windows go first, so the last entry is the topmost shown window whenever one is
        // shown.
        found.insert(found.end(), shown.begin(), shown.end());
        return found;
    }
    Display* display = x.display();
    std::vector<Window> found;
    for (Window window : root_children(x)) {
        XWindowAttributes attributes{};
        // An InputOnly window has no picture, and override-redirect ones are menus and the like,
        // which client_popups reports.
        if (!attributes_of(display, window, attributes) || attributes.c_class != InputOutput ||
            attributes.override_redirect)
            continue;
        if (!owned_by(display, window, pid))
            continue;
        auto leader = cardinal_property(display, window, "WM_CLIENT_LEADER");
        // A window that names itself as client leader is the helper a toolkit keeps for its
        // session properties, not one the user sees.
        if (leader && *leader == window)
            continue;
        found.push_back(window);
    }
    return found;
}

// Unlike client_windows, this reports windows on screen now and no hidden ones.
std::vector<WindowState> client_popups(const XConnection& x, pid_t pid) {
    if (wayland_run()) {
        std::vector<WindowState> popups;
        for (const SceneView& view : scene_views_of(pid, "xdg_popup"))
            popups.push_back(scene_state(view));
        return popups;
    }
    Display* display = x.display();
    std::vector<WindowState> popups;
    for (Window window : root_children(x)) {
        XWindowAttributes attributes{};
        // The attributes are fetched first, since the tests after them read the result. The owner
        // comes last because it costs further round trips to the server. Windows of 1x1 are
        // toolkit helpers.
        if (!attributes_of(display, window, attributes) || attributes.c_class != InputOutput ||
            !attributes.override_redirect || attributes.map_state != IsViewable ||
            attributes.width <= 1 || attributes.height <= 1 || !owned_by(display, window, pid))
            continue;
        // The window may have closed since the checks above; it is then skipped.
        if (auto state = window_state(x, window))
            popups.push_back(*state);
    }
    return popups;
}

// In a Wayland run the scene is asked first, and a window missing from it is looked up among those
// seen and returned as unmapped. A window that was never noted there gives nothing, like one
// destroyed on X.
std::optional<WindowState> window_state(const XConnection& x, Window window) {
    if (wayland_run()) {
        auto scene = read_scene();
        if (scene)
            for (const SceneView& view : scene.value())
                if (scene_view_is(view, window) &&
                    (view.role == "xdg_toplevel" || view.role == "xdg_popup"))
                    return scene_state(view);
        auto seen = seen_windows().find(window);
        // An unreadable scene says nothing about the window, so it is not reported as hidden.
        if (!scene || seen == seen_windows().end())
            return std::nullopt;
        // A copy, so that the table keeps the entry as it was last shown.
        WindowState hidden = seen->second;
        hidden.mapped = false;
        return hidden;
    }
    Display* display = x.display();
    WindowState state;
    state.id = window;
    XWindowAttributes attributes{};
    Window child = 0;
    XSizeHints hints{};
    long supplied = 0;
    bool have_hints = false;
    // One error check covers all three requests, so the window must have lived through them. The
    // position comes from translating its origin to root coordinates, because the attributes give
    // it relative to the parent.
    bool alive = without_x_error(display, [&] {
        XGetWindowAttributes(display, window, &attributes);
        XTranslateCoordinates(display, window, x.root(), 0, 0, &state.x, &state.y, &child);
        have_hints = XGetWMNormalHints(display, window, &hints, &supplied) != 0;
    });
    if (!alive)
        return std::nullopt;
    // IsViewable also requires the window's ancestors to be mapped.
    state.mapped = attributes.map_state == IsViewable;
    state.size = {attributes.width, attributes.height};
    state.surface = state.area();
    // The flags tell which hints the client set; without the flag the limit stays empty instead of
    // becoming 0x0.
    if (have_hints && (hints.flags & PMinSize))
        state.min_size = Size{hints.min_width, hints.min_height};
    if (have_hints && (hints.flags & PMaxSize))
        state.max_size = Size{hints.max_width, hints.max_height};

    // The title is copied by length, as the number of items in a format 8 property is its number
    // of bytes.
    if (auto name = get_property(display, window, "_NET_WM_NAME"); name && name->format == 8)
        state.title.assign(reinterpret_cast<const char*>(name->data.get()), name->items);
    if (auto wm_class = get_property(display, window, "WM_CLASS");
        wm_class && wm_class->format == 8) {
        std::string both(reinterpret_cast<const char*>(wm_class->data.get()), wm_class->items);
        // WM_CLASS holds two strings, each ended by a zero byte. "player\0Player\0" splits at 6:
        // the name is "player", and the rest is cut at its own zero byte to give "Player". Without
        // a zero byte the whole value is the name and the class stays empty.
        size_t split = both.find('\0');
        state.wm_class_name = both.substr(0, split);
        if (split != std::string::npos) {
            std::string rest = both.substr(split + 1);
            state.wm_class_class = rest.substr(0, rest.find('\0'));
        }
    }
    return state;
}

bool window_gone(const XConnection& x, XWindowId window) {
    auto state = window_state(x, window);
    // An unmapped window on X still exists and does not count as gone. The compositor cannot tell
    // hidden from destroyed, so there hidden counts as gone, and so does a window whose scene
    // could not be read.
    return !state || (wayland_run() && !state->mapped);
}

std::optional<Window> transient_for(const XConnection& x, Window window) {
    if (wayland_run())
        return std::nullopt; // the compositor does not tell a window's parent
    Window owner = 0;
    bool named = false;
    bool answered = without_x_error(
        x.display(), [&] { named = XGetTransientForHint(x.display(), window, &owner) != 0; });
    // A missing hint, a hint of zero and a window that has gone all read as having no owner.
    if (!answered || !named || owner == 0)
        return std::nullopt;
    return owner;
}

std::optional<std::string> text_property(const XConnection& x, Window window, const char* name) {
    if (wayland_run())
        return std::nullopt; // a Wayland window has no X properties
    auto property = get_property(x.display(), window, name);
    if (!property || property->format != 8)
        return std::nullopt;
    return std::string(reinterpret_cast<const char*>(property->data.get()), property->items);
}

// An empty list can mean that no state is set, that the window is gone or that this is a Wayland
// run, so a missing name alone does not prove the state is off.
std::vector<std::string> net_wm_state(const XConnection& x, Window window) {
    Display* display = x.display();
    std::vector<std::string> names;
    if (wayland_run())
        return names;
    auto state = get_property(display, window, "_NET_WM_STATE");
    if (!state || state->type != XA_ATOM || state->format != 32)
        return names;
    const Atom* atoms = reinterpret_cast<const Atom*>(state->data.get());
    for (unsigned long i = 0; i < state->items; ++i) {
        std::unique_ptr<char, XFreeDeleter> name(XGetAtomName(display, atoms[i]));
        if (name)
            names.emplace_back(name.get());
    }
    return names;
}

namespace {

// One 8-bit colour channel of a TrueColor pixel, wherever the visual puts it.
guchar channel(unsigned long pixel, unsigned long mask) {
    // Counting the trailing zeros of 0 is undefined, and the division below would be by zero.
    if (mask == 0)
        return 0;
    // Shifts the channel down to bit 0 and scales it to 0..255. Pixel 0x336699 with mask 0xff0000
    // gives 0x33 of 0xff, so 51. A five-bit mask 0xf800 has a top of 31: a value of 16 becomes 16
    // * 255 / 31 = 131, and 31 becomes 255.
    unsigned long value = (pixel & mask) >> __builtin_ctzl(mask);
    unsigned long top = mask >> __builtin_ctzl(mask);
    return static_cast<guchar>(value * 255 / top);
}

} // namespace

ws::Status save_screenshot(const XConnection& x, const std::string& path) {
    Size screen = x.screen_size();
    return save_area_screenshot(x, {0, 0, screen.width, screen.height}, path);
}

ws::Status save_window_screenshot(const XConnection& x, Window window, const std::string& path) {
    // On Wayland too: the compositor paints its output into its X window, which the X server
    // keeps as the root window's pixels.
    auto state = window_state(x, window);
    // The picture is cut from the root window's pixels, so for an unmapped window it would show
    // whatever else is at that place. A window that covers this one appears in the picture for the
    // same reason.
    if (!state || !state->mapped)
        return ws::error("the window is gone or not shown");
    return save_area_screenshot(x, state->area(), path);
}

ws::Status save_area_screenshot(const XConnection& x, const ScreenRect& area,
                                const std::string& path) {
    auto image = read_screen(x, area);
    if (!image)
        return ws::error("cannot read that part of the screen");

    GdkPixbuf* raw = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, image->width, image->height);
    if (!raw)
        return ws::error("cannot allocate the screenshot");
    // Drops the reference on every way out, including a failed save.
    std::unique_ptr<GdkPixbuf, void (*)(gpointer)> pixbuf(raw, g_object_unref);
    guchar* pixels = gdk_pixbuf_get_pixels(raw);
    int stride = gdk_pixbuf_get_rowstride(raw);
    for (int row = 0; row < image->height; ++row)
        for (int column = 0; column < image->width; ++column) {
            unsigned long pixel = XGetPixel(image.get(), column, row);
            // Rows may be padded, so they are stepped by the stride and not by three times the
            // width. With a stride of 16, row 2, column 1 starts at byte 2 * 16 + 3 = 35.
            guchar* out = pixels + row * stride + column * 3;
            out[0] = channel(pixel, image->red_mask);
            out[1] = channel(pixel, image->green_mask);
            out[2] = channel(pixel, image->blue_mask);
        }
    GError* error = nullptr;
    if (!gdk_pixbuf_save(raw, path.c_str(), "png", &error, nullptr)) {
        // Copied before g_clear_error frees the text.
        std::string message = error ? error->message : "unknown error";
        g_clear_error(&error);
        return ws::error("cannot write " + path + ": " + message);
    }
    return {};
}

// Counts distinct raw pixel values, so an evenly filled area gives 1.
ws::Result<size_t> colour_count(const XConnection& x, const ScreenRect& area) {
    if (area.width <= 0 || area.height <= 0)
        return ws::error("an empty area has no colours");
    auto image = read_screen(x, area);
    if (!image)
        return ws::error("cannot read the screen there");
    std::set<unsigned long> colours;
    for (int row = 0; row < image->height; ++row)
        for (int column = 0; column < image->width; ++column)
            colours.insert(XGetPixel(image.get(), column, row));
    return colours.size();
}

ws::Result<RootEventLog> RootEventLog::start() {
    auto x = XConnection::open();
    if (!x)
        return ws::error(x.message());
    // The log has a connection of its own, so its events do not mix with those of the caller's
    // connection.
    XConnection connection = std::move(x).value();
    // Reports creation, mapping, moves and destruction of the root's direct children, not of
    // windows deeper in the tree.
    XSelectInput(connection.display(), connection.root(), SubstructureNotifyMask);
    // Makes sure the server has the selection before the caller goes on, so that a window created
    // right after start() is logged.
    XSync(connection.display(), False);
    return RootEventLog(std::move(connection));
}

// Derives events by comparing this look at the scene with the previous one. A window shown and
// hidden again between two looks leaves no event, and several moves in between become one.
void RootEventLog::drain_scene() {
    auto scene = read_scene();
    // The previous look is kept, so a failed read does not make the windows seem unmapped.
    if (!scene)
        return;
    const auto now = std::chrono::system_clock::now();
    std::map<XWindowId, ScreenRect> shown;
    // Bottom first, so that windows shown between two looks come in their stacking order.
    // Every look keeps the windows shown in it, so that one hidden before a test asks after
    // it is known as hidden.
    for (auto it = scene.value().rbegin(); it != scene.value().rend(); ++it)
        if (it->role == "xdg_toplevel") {
            shown[scene_window_id(*it)] = it->area();
            remember_shown(scene_state(*it));
        }
    auto event = [&](RootEvent::Kind kind, XWindowId id, const ScreenRect& r) {
        // Events found in one look share one time. The `false` is the override-redirect flag.
        m_events.push_back({kind, id, r.x, r.y, r.width, r.height, false, now});
    };
    // Disappearance is logged as unmapped and not as destroyed, because the scene does not tell
    // which it was.
    for (const auto& [id, area] : m_scene)
        if (!shown.count(id))
            event(RootEvent::Kind::unmapped, id, area);
    for (const auto& [id, area] : shown) {
        auto before = m_scene.find(id);
        // A window that left the scene and returns is logged as created and mapped again, even
        // under its old id.
        if (before == m_scene.end()) {
            event(RootEvent::Kind::created, id, area);
            event(RootEvent::Kind::mapped, id, area);
        } else if (before->second.x != area.x || before->second.y != area.y ||
                   before->second.width != area.width || before->second.height != area.height) {
            event(RootEvent::Kind::configured, id, area);
        }
    }
    // Replaced last, since both loops above compare with the earlier look.
    m_scene = std::move(shown);
}

void RootEventLog::drain() {
    Display* display = m_x.display();
    if (wayland_run())
        drain_scene();
    // XPending also reads what has already arrived on the connection, without waiting for more.
    // Events that come in while the loop runs are handled in the same call.
    while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        // Some events add no entry; comparing sizes at the end of the loop keeps them from
        // changing the time of an older one.
        size_t before = m_events.size();
        switch (event.type) {
        case CreateNotify: {
            const XCreateWindowEvent& e = event.xcreatewindow;
            if (e.parent != m_x.root())
                break;
            m_events.push_back({RootEvent::Kind::created, e.window, e.x, e.y, e.width, e.height,
                                e.override_redirect != 0});
            // Titles and size hints arrive as property changes after the window exists; a
            // waiter re-reads the state itself, so a change made before this call is not lost.
            without_x_error(display, [&] { XSelectInput(display, e.window, PropertyChangeMask); });
            break;
        }
        case PropertyNotify:
            // Property changes are selected window by window on creation, so windows that existed
            // before the log started give none.
            m_events.push_back({RootEvent::Kind::property, event.xproperty.window});
            break;
        case MapNotify:
            m_events.push_back({RootEvent::Kind::mapped, event.xmap.window});
            break;
        case UnmapNotify:
            m_events.push_back({RootEvent::Kind::unmapped, event.xunmap.window});
            break;
        case ConfigureNotify: {
            const XConfigureEvent& e = event.xconfigure;
            m_events.push_back(
                {RootEvent::Kind::configured, e.window, e.x, e.y, e.width, e.height, false});
            break;
        }
        case DestroyNotify:
            m_events.push_back({RootEvent::Kind::destroyed, event.xdestroywindow.window});
            break;
        default:
            break;
        }
        // This is the time the event was taken from the queue, not when the server sent it; a log
        // that is seldom drained shows late times.
        if (m_events.size() > before)
            m_events.back().seen_at = std::chrono::system_clock::now();
    }
}

const std::vector<RootEvent>& RootEventLog::events() {
    drain();
    // Later calls append to this same vector, so iterators and references to its elements may not
    // outlive the next drain.
    return m_events;
}

// `done` gets every event since the log began, not just new ones, so something that happened
// earlier can satisfy it at once. It is asked at least once, even with a deadline of zero.
bool RootEventLog::wait_for(const std::function<bool(const std::vector<RootEvent>&)>& done,
                            std::chrono::steady_clock::duration deadline) {
    auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        drain();
        if (done(m_events))
            return true;
        if (wayland_run()) {
            // The client's surfaces are the compositor's, which X never hears of and which
            // signals nothing to a bystander: look again until the deadline.
            if (std::chrono::steady_clock::now() >= until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        // The remaining time is cut to whole milliseconds, so less than one counts as none.
        if (left.count() <= 0)
            return false;
        // Sleeping on the socket works because drain() has just emptied Xlib's queue: events
        // already read into it would not make the socket readable.
        pollfd fd{ConnectionNumber(m_x.display()), POLLIN, 0};
        // A signal or a timeout leads back to the top, where the log is drained and `done` asked
        // once more before the deadline ends the wait.
        if (poll(&fd, 1, static_cast<int>(left.count())) < 0 && errno != EINTR)
            return false;
    }
}

std::string RootEventLog::describe() {
    drain();
    std::ostringstream out;
    out << "root window events:\n";
    for (const RootEvent& e : m_events) {
        if (e.kind == RootEvent::Kind::property)
            continue;
        // Indexed by the number of the kind, so the order must follow RootEvent::Kind. Property
        // events have no name here and are skipped above.
        static const char* names[] = {"created", "mapped", "unmapped", "configured", "destroyed"};
        char id[32];
        std::snprintf(id, sizeof id, "0x%lx", e.window);
        out << "  " << names[static_cast<int>(e.kind)] << ' ' << id;
        // Size and place are printed for the two kinds that report a geometry, as in "configured
        // 0x2a 800x600+10+20".
        if (e.kind == RootEvent::Kind::created || e.kind == RootEvent::Kind::configured)
            out << ' ' << e.width << 'x' << e.height << '+' << e.x << '+' << e.y
                << (e.override_redirect ? " override-redirect" : "");
        out << '\n';
    }
    return out.str();
}

namespace {

std::optional<XWindowId> root_window_property(const XConnection& x, const char* name) {
    auto property = get_property(x.display(), x.root(), name);
    if (!property || property->format != 32 || property->items < 1)
        return std::nullopt;
    const XWindowId window = reinterpret_cast<const unsigned long*>(property->data.get())[0];
    // A window manager writes zero when no window is meant, for example when none is active.
    if (window == 0)
        return std::nullopt;
    return window;
}

} // namespace

std::optional<XWindowId> active_window(const XConnection& x) {
    if (wayland_run()) {
        // The desktop shell raises the window it activates: the topmost window is the active
        // one.
        auto scene = read_scene();
        // The scene runs from the top down, so the first main window found is the topmost; pop-ups
        // above it are passed over.
        if (scene)
            for (const SceneView& view : scene.value())
                if (view.role == "xdg_toplevel")
                    return scene_window_id(view);
        return std::nullopt;
    }
    // A window manager maintains this property; where none has set it there is no answer.
    return root_window_property(x, "_NET_ACTIVE_WINDOW");
}

std::vector<XWindowId> managed_windows(const XConnection& x) {
    auto property = get_property(x.display(), x.root(), "_NET_CLIENT_LIST");
    // An empty result may mean that nothing is managed or that no window manager has published a
    // list.
    if (!property || property->format != 32)
        return {};
    const auto* windows = reinterpret_cast<const unsigned long*>(property->data.get());
    return std::vector<XWindowId>(windows, windows + property->items);
}

bool window_manager_runs(const XConnection& x) {
    // Window managers that follow the EWMH convention set this root property to a window of their
    // own; its presence with a nonzero value is the whole test.
    return root_window_property(x, "_NET_SUPPORTING_WM_CHECK").has_value();
}

void set_screen_saver_timeout(const XConnection& x, int seconds) {
    // A timeout of 0 turns the screen saver off and -1 restores the server's default. The 0 after
    // it disables the periodic change of pattern.
    XSetScreenSaver(x.display(), seconds, 0, DontPreferBlanking, AllowExposures);
    XSync(x.display(), False);
}

bool screen_saver_active(const XConnection& x) {
    XScreenSaverInfo info{};
    // The query fails where the server lacks the extension, so false can also mean that the state
    // is unknown.
    if (!XScreenSaverQueryInfo(x.display(), x.root(), &info))
        return false;
    return info.state == ScreenSaverOn;
}

} // namespace e2e
