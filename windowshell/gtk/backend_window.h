// The half of a backend's window that both toolkits share: its place for its views, its close
// and its end turned into session calls, its queries and changes as the session hands them over
// (the answers' shapes, the fields a window keeps, the arguments' checks, the size arithmetic).
// The toolkit's own calls are each backend's (toolkit_calls.h, and the hooks below).
#pragma once

#include "core/asked_change.h"
#include "core/platform.h"
#include "gtk/engine_api.h"
#include "gtk/gtk_view_slot.h"
#include "windowshell/window_description.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>

namespace ws::gtk {

// Each backend's window (gtk_window.h, gtk4_window.h) derives from it.
class BackendWindow {
public:
    const std::string& label() const { return m_label; }
    GtkWindow* window() const { return m_window; }
    ViewSlot& views() { return m_views; }
    WebKitWebView* view() const { return m_views.view(); }
    // Runs the script in the view's committed document now.
    Status evaluate_script(const std::string& script);
    Result<nlohmann::json> query(core::WindowQuery query);
    Status change(core::WindowChange change, const core::WindowChangeArgs& args);
    // Ends the window without asking its page.
    void destroy();

protected:
    // Makes the window's first view; the backend makes the toplevel.
    BackendWindow(ViewShell& shell, const WindowDescription& description);
    ~BackendWindow() = default;
    BackendWindow(const BackendWindow&) = delete;
    BackendWindow& operator=(const BackendWindow&) = delete;

    // Gives the window its description's title, decorations, size and limits, and its maximized
    // and fullscreen states; its place is the backend's to give. Called from the backend's
    // constructor once the toplevel holds its menu bar and view.
    void apply_description(const WindowDescription& description);
    // The toolkit's signals on the toplevel: the user asks to close it (true when the page
    // decides), and it is destroyed.
    bool close_requested();
    void destroyed();

    // A page size limit as the window's outer size, the menu bar included.
    std::optional<std::pair<int, int>> outer_size(const std::optional<SizeLimit>& limit) const;
    // The backend has asked for the frame to be at (x, y) of the screen; the window's queries
    // answer that place until the window is there or the change has had its time.
    void position_asked(int x, int y);
    // The page's size the window is about to have: the one it was asked for, or else the
    // toolkit's reading of the one it has.
    std::pair<int, int> size_to_be(std::pair<int, int> reading);

    // What each backend's window does its toolkit's way.
    // The menu bar's height, which the page's sizes leave out.
    virtual double menu_height() const = 0;
    // Centres the window on its monitor's work area, at the size it is about to have; false
    // where there is no monitor. Where the window can be placed, the place goes to
    // position_asked().
    virtual bool center() = 0;
    // Moves the frame to (x, y) of the screen; the place goes to position_asked() where the
    // windowing system lets a window choose it.
    virtual void move_to(int x, int y) = 0;
    // Gives the window this outer size (already held to its limits).
    virtual void resize_to(int width, int height) = 0;
    // The fields the window manager reads (the functions it offers, stacking, the taskbar)
    // changed: they are written to the window again.
    virtual void window_manager_fields_changed() = 0;
    // m_min_size or m_max_size changed.
    virtual void size_limits_changed() = 0;

    ViewShell& m_shell;
    std::string m_label;
    ViewSlot m_views;
    GtkWindow* m_window = nullptr; // owned by GTK's list of toplevels
    bool m_destroyed = false;
    std::optional<SizeLimit> m_min_size; // page sizes, without the menu bar
    std::optional<SizeLimit> m_max_size;
    Theme m_theme;
    bool m_always_on_top;
    bool m_skip_taskbar;
    bool m_maximizable;
    bool m_minimizable;
    bool m_resizable;
    bool m_closable;

private:
    bool shown() const;
    bool answered_maximized();
    bool answered_fullscreen();

    // What the window was asked for and its toolkit may not have carried out yet: the page's
    // size, the frame's place and the window's states.
    core::AskedChange<std::pair<int, int>> m_asked_size;
    core::AskedChange<std::pair<int, int>> m_asked_position;
    core::AskedChange<bool> m_asked_maximized;
    core::AskedChange<bool> m_asked_minimized;
    core::AskedChange<bool> m_asked_fullscreen;
};

} // namespace ws::gtk
