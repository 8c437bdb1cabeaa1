/*
 * Carries out one top-level window's life, queries and changes with GTK calls, leaving steps that
 * differ between toolkits to helpers such as move_to() and destroy_toplevel(). Calls arrive by
 * window label through the shell, and query() and change() each turn one enum value into toolkit
 * calls. The two share the m_asked_ members: change() notes what it asked for and when, and
 * query() weighs that note against the toolkit's reading, as the toolkit may apply a request
 * later. Sizes passed to and from pages exclude the menu bar, while the toplevel's include it, so
 * menu_height() is added or taken off wherever one becomes the other.
 */
#include "gtk/backend_window.h"

#include "gtk/gtk_media.h"
#include "gtk/toolkit_calls.h"

#include <algorithm>
#include <cstdint>

namespace ws::gtk {
namespace {

using nlohmann::json;

json position_json(std::pair<int, int> at) {
    return json{{"x", at.first}, {"y", at.second}};
}
json size_json(int width, int height) {
    return json{{"width", width}, {"height", height}};
}
json size_json(std::pair<int, int> size) {
    return size_json(size.first, size.second);
}

// Microseconds on the monotonic clock, so a change of the system's date neither stretches nor cuts
// short the time an asked state is waited for.
std::int64_t now_us() {
    return g_get_monotonic_time();
}

// No monitor gives JSON null rather than an error, so a query for the current or primary monitor
// still succeeds when there is none.
json monitor_json(GdkMonitor* monitor) {
    if (!monitor)
        return nullptr;
    GdkRectangle area;
    // GDK gives the geometry in application pixels, not device pixels, which is why the scale
    // factor goes out beside it.
    gdk_monitor_get_geometry(monitor, &area);
    const char* model = gdk_monitor_get_model(monitor);
    return json{{"name", model ? json(model) : json(nullptr)},
                {"size", size_json(area.width, area.height)},
                {"position", position_json({area.x, area.y})},
                {"scaleFactor", gdk_monitor_get_scale_factor(monitor)}};
}

} // namespace

// Only copies the description into fields; no toolkit call on the window is made here.
// apply_description() needs m_window, so it can run only once that is set.
BackendWindow::BackendWindow(ViewShell& shell, const WindowDescription& d)
    : m_shell(shell), m_label(d.label), m_views(shell, d), m_min_size(min_size_of(d)),
      m_max_size(max_size_of(d)), m_theme(d.theme), m_always_on_top(d.always_on_top),
      m_skip_taskbar(d.skip_taskbar), m_maximizable(d.maximizable), m_minimizable(d.minimizable),
      m_resizable(d.resizable), m_closable(d.closable) {}

// A script can still arrive after the views were closed, so m_destroyed is tested first and the
// caller gets an error instead.
Status BackendWindow::evaluate_script(const std::string& script) {
    if (m_destroyed)
        return error("the window is closing");
    m_views.evaluate_script(script);
    return {};
}

bool BackendWindow::close_requested() {
    return m_shell.session().close_requested(m_label);
}

// Unlike destroy(), this has no early return: when destroy() has already set the flag and closed
// the views, the kept view must still be dropped and the shell told. Telling the shell comes last
// because it takes the window off its list there, so no member should be used after that call.
void BackendWindow::destroyed() {
    m_destroyed = true;
    m_views.close();
    m_views.drop_kept_view();
    m_shell.window_destroyed(m_label);
}

void BackendWindow::destroy() {
    if (m_destroyed)
        return;
    // Set before the toplevel goes, so that a second destroy() returns at once and
    // evaluate_script() refuses while the window is being torn down.
    m_destroyed = true;
    m_views.close();
    destroy_toplevel(m_window);
}

void BackendWindow::apply_description(const WindowDescription& d) {
    GtkWindow* window = m_window;
    gtk_window_set_title(window, d.title.c_str());
    gtk_window_set_decorated(window, d.decorations);
    gtk_window_set_deletable(window, d.closable);
    // Sizes are the page's: the menu bar comes on top of them.
    gtk_window_set_default_size(window, static_cast<int>(d.width),
                                static_cast<int>(d.height + menu_height()));
    // Uses the limits the constructor took from the same description.
    size_limits_changed();
    gtk_window_set_resizable(window, d.resizable);
    // The request is made on the view, not the window, so the menu bar's height is not added here
    // as it is for the default size.
    if (!d.resizable) {
        // A fixed window keeps exactly the size it was given.
        gtk_widget_set_size_request(GTK_WIDGET(view()), static_cast<int>(d.width),
                                    static_cast<int>(d.height));
    }
    if (d.maximized)
        gtk_window_maximize(window);
    if (d.fullscreen)
        gtk_window_fullscreen(window);
}

// Turns a limit on the page's size into one on the toplevel's: with a menu bar 30 high, 400x300
// becomes 400x330. No limit stays no limit.
std::optional<std::pair<int, int>>
BackendWindow::outer_size(const std::optional<SizeLimit>& limit) const {
    if (!limit)
        return std::nullopt;
    return std::pair{static_cast<int>(limit->width),
                     static_cast<int>(limit->height + menu_height())};
}

// Mapped, not merely set visible: Q::is_visible reads the visible flag instead, and the two can
// differ.
bool BackendWindow::shown() const {
    return gtk_widget_get_mapped(GTK_WIDGET(m_window)) != FALSE;
}

void BackendWindow::position_asked(int x, int y) {
    m_asked_position.ask(std::pair{x, y}, now_us());
}

// `reading` must be the view's size, without the menu bar, because set_size records the asked size
// in that form.
std::pair<int, int> BackendWindow::size_to_be(std::pair<int, int> reading) {
    return m_asked_size.answer(reading, shown(), now_us());
}

// Besides answering the page, this decides which way a toggle goes and whether set_size records
// its size.
bool BackendWindow::answered_maximized() {
    return m_asked_maximized.answer(gtk_window_is_maximized(m_window) != FALSE, shown(), now_us());
}

bool BackendWindow::answered_fullscreen() {
    return m_asked_fullscreen.answer(is_fullscreen(m_window), shown(), now_us());
}

Result<json> BackendWindow::query(core::WindowQuery query) {
    using Q = core::WindowQuery;
    GtkWindow* window = m_window;
    GtkWidget* widget = GTK_WIDGET(window);
    // A place, size or state asked for a moment ago is answered as asked until the window has
    // it (core/asked_change.h); the toolkit's readings are the answers otherwise.
    switch (query) {
    case Q::scale_factor:
        return json(gtk_widget_get_scale_factor(widget));
    // Shifts the view's measured place by as much as the answered frame position differs from the
    // measured one. With the frame at 100,100, the view at 104,130 and 300,200 just asked for, the
    // answer is 304,230.
    case Q::inner_position: {
        const auto frame = frame_position_on_screen(window);
        const auto at = m_asked_position.answer(frame, shown(), now_us());
        // A hidden window has no frame of the window manager's, and its view is laid out only
        // as it is shown: the view lies under the menu bar.
        if (!shown())
            return position_json({at.first, at.second + static_cast<int>(menu_height())});
        const auto inner = view_position_on_screen(window, view());
        return position_json({inner.first + at.first - frame.first,
                              inner.second + at.second - frame.second});
    }
    case Q::outer_position:
        return position_json(m_asked_position.answer(frame_position_on_screen(window), shown(),
                                                      now_us()));
    case Q::inner_size:
        return size_json(size_to_be(view_size(view())));
    case Q::outer_size: {
        const auto inner = view_size(view());
        const auto frame = frame_size(window);
        const auto size = size_to_be(inner);
        // With no different size pending, the measured frame is the answer as it stands.
        if (size == inner)
            return size_json(frame);
        // The frame is the page's size, the menu bar and what the window manager draws around
        // them, which a hidden window has none of. The frame and the view, read a moment apart,
        // may be one before the change and one after it, so what the window manager adds is
        // never taken as less than nothing.
        const int menu = static_cast<int>(menu_height());
        // With a view of 800x600, a frame of 810x660 and a menu bar of 30, 10 and 30 are added
        // around. If 1000x700 was asked for, the answer is 1010x760.
        int around_w = 0, around_h = 0;
        if (shown()) {
            around_w = std::max(0, frame.first - inner.first);
            around_h = std::max(0, frame.second - inner.second - menu);
        }
        return size_json(size.first + around_w, size.second + menu + around_h);
    }
    case Q::is_fullscreen:
        return json(answered_fullscreen());
    case Q::is_minimized:
        return json(m_asked_minimized.answer(is_minimized(window), shown(), now_us()));
    case Q::is_maximized:
        return json(answered_maximized());
    case Q::is_focused:
        return json(gtk_window_is_active(window) != FALSE);
    case Q::is_decorated:
        return json(gtk_window_get_decorated(window) != FALSE);
    case Q::is_resizable:
        return json(gtk_window_get_resizable(window) != FALSE);
    // GTK has no such property to read back for maximizing or minimizing, so these two are
    // answered from the fields that change() keeps.
    case Q::is_maximizable:
        return json(m_maximizable);
    case Q::is_minimizable:
        return json(m_minimizable);
    case Q::is_closable:
        return json(gtk_window_get_deletable(window) != FALSE);
    case Q::is_visible:
        return json(gtk_widget_get_visible(widget) != FALSE);
    case Q::title: {
        const char* title = gtk_window_get_title(window);
        return json(title ? title : "");
    }
    case Q::current_monitor:
        return monitor_json(current_monitor(window));
    case Q::primary_monitor:
        return monitor_json(primary_monitor(gtk_widget_get_display(widget)));
    case Q::available_monitors: {
        json all = json::array();
        for (const auto& monitor : monitors(gtk_widget_get_display(widget)))
            all.push_back(monitor_json(monitor.get()));
        return all;
    }
    // A theme set for this window wins; otherwise the answer is the application-wide dark
    // preference.
    case Q::theme: {
        if (m_theme != Theme::none)
            return json(m_theme == Theme::dark ? "dark" : "light");
        gboolean dark = FALSE;
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark,
                     nullptr);
        return json(dark ? "dark" : "light");
    }
    }
    // Reached only by a value that is none of the cases above, as each of them returns.
    return error("unknown window query");
}

Status BackendWindow::change(core::WindowChange change, const core::WindowChangeArgs& args) {
    using C = core::WindowChange;
    GtkWindow* window = m_window;
    switch (change) {
    case C::center:
        if (!center())
            return error("no monitor to centre the window on");
        return {};
    case C::request_user_attention:
        // An attention type turns the hint on, whichever type it is; a request without one clears
        // it.
        set_urgent(window, args.attention_type.has_value());
        return {};
    case C::set_resizable:
        // The field is set before the calls below, so whatever reads it during them finds the new
        // value.
        m_resizable = args.flag;
        gtk_window_set_resizable(window, args.flag);
        window_manager_fields_changed();
        return {};
    case C::set_maximizable:
        m_maximizable = args.flag;
        window_manager_fields_changed();
        return {};
    case C::set_minimizable:
        m_minimizable = args.flag;
        window_manager_fields_changed();
        return {};
    case C::set_closable:
        m_closable = args.flag;
        gtk_window_set_deletable(window, args.flag);
        window_manager_fields_changed();
        return {};
    case C::set_title:
        gtk_window_set_title(window, args.text.c_str());
        return {};
    case C::maximize:
    case C::unmaximize:
    case C::toggle_maximize:
    // Two quick toggles on an unmaximized window ask for maximized and then unmaximized: the
    // second starts from what the first recorded, even if the toolkit has not caught up.
    case C::internal_toggle_maximize: {
        // A toggle goes from the state the page was last told.
        const bool maximized = change == C::maximize ||
                               (change != C::unmaximize && !answered_maximized());
        if (maximized)
            gtk_window_maximize(window);
        else
            gtk_window_unmaximize(window);
        // Recorded for toggles as well as plain requests, so the next query or toggle sees the
        // state just asked for.
        m_asked_maximized.ask(maximized, now_us());
        return {};
    }
    case C::minimize:
    case C::unminimize:
        minimize(window, change == C::minimize);
        m_asked_minimized.ask(change == C::minimize, now_us());
        return {};
    case C::show: {
        show_and_raise(window);
        // What a hidden window was asked carries out as it is shown: its time starts now.
        const std::int64_t now = now_us();
        m_asked_size.restart(now);
        m_asked_position.restart(now);
        m_asked_maximized.restart(now);
        m_asked_minimized.restart(now);
        m_asked_fullscreen.restart(now);
        return {};
    }
    case C::hide:
        gtk_widget_set_visible(GTK_WIDGET(window), FALSE);
        return {};
    // Goes straight to destroy() without close_requested(), so the session is not asked here.
    case C::close:
        destroy();
        return {};
    case C::set_decorations:
        gtk_window_set_decorated(window, args.flag);
        return {};
    case C::set_always_on_top:
        m_always_on_top = args.flag;
        set_keep_above(window, args.flag);
        return {};
    case C::set_size: {
        if (!args.width || !args.height)
            return error("a size needs a width and a height");
        const int menu = static_cast<int>(menu_height());
        // From here w and h are the toplevel's size, menu bar included, to match what outer_size()
        // gives for the limits.
        int w = static_cast<int>(*args.width);
        int h = static_cast<int>(*args.height) + menu;
        // The toolkit holds a resize to the window's limits.
        if (auto min = outer_size(m_min_size)) {
            w = std::max(w, min->first);
            h = std::max(h, min->second);
        }
        // Applied after the minimum, so the maximum wins where the two conflict.
        if (auto max = outer_size(m_max_size)) {
            w = std::min(w, max->first);
            h = std::min(h, max->second);
        }
        // The window is given the outer size, but the page's is recorded. With a menu bar of 30
        // and a minimum of 400x300, asking for 300x200 resizes to 400x330 and records 400x300.
        resize_to(w, h);
        // A maximized or fullscreen window keeps its size; the new one is the size it comes back
        // to.
        if (!answered_maximized() && !answered_fullscreen())
            m_asked_size.ask(std::pair{w, h - menu}, now_us());
        return {};
    }
    case C::set_min_size:
    case C::set_max_size: {
        // A limit needs both sides: if either is absent it stays empty, which removes the limit
        // set before.
        std::optional<SizeLimit> limit;
        if (args.width && args.height)
            limit = SizeLimit{*args.width, *args.height};
        (change == C::set_min_size ? m_min_size : m_max_size) = limit;
        size_limits_changed();
        return {};
    }
    case C::set_position:
        if (!args.x || !args.y)
            return error("a position needs x and y");
        move_to(static_cast<int>(*args.x), static_cast<int>(*args.y));
        return {};
    case C::set_fullscreen:
        if (args.flag)
            gtk_window_fullscreen(window);
        else
            gtk_window_unfullscreen(window);
        m_asked_fullscreen.ask(args.flag, now_us());
        return {};
    case C::set_focus:
        present_window(window);
        return {};
    case C::set_icon:
        // Windows take the application's icon from the desktop entry; a per-window icon from
        // a page is accepted and has no visible effect here.
        return {};
    case C::set_skip_taskbar:
        m_skip_taskbar = args.flag;
        set_skip_taskbar(window, args.flag);
        return {};
    }
    return error("unknown window change");
}

} // namespace ws::gtk
