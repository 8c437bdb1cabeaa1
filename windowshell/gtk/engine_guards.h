// What the web engine would do on its own that no page of this client may have: its own
// dialogs, navigations by whatever is dropped onto a view, and a remote inspector switched on
// from the environment.
#pragma once

#include "gtk/gobject_ptr.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <vector>

namespace ws::gtk {

// Removes the variables by which the engine would open its remote inspector on a port. Called
// before the first web context exists, so that no engine process ever sees them.
void remove_inspector_switches();

// Answers every script dialog of the view's pages, frames and unload prompts included, without
// showing anything: an alert returns at once, a confirm is declined, a prompt gets null, and a
// page that asks before it is left is left. Login, file and colour choosers of the engine's are
// cancelled without being shown, and the context menu loses the items that would save a file,
// open a window of the engine's or inspect the page.
void refuse_engine_dialogs(WebKitWebView* view);

// Stands between a view and what is dragged onto it. The engine sees plain text only, so a
// dropped address (a link, a `javascript:` address, a file) never navigates the page or runs in
// it, while text still drops into editable fields. Where the window takes file drops, a drag
// that carries local files is the window's own: its paths go to `report` when it is dropped and
// the page never sees it.
class DropGuard {
public:
    using FileReport = std::function<void(std::vector<std::string> paths)>;
    // Without a report the window takes no file drops.
    DropGuard(WebKitWebView* view, FileReport report);
    ~DropGuard();
    DropGuard(const DropGuard&) = delete;
    DropGuard& operator=(const DropGuard&) = delete;

private:
    enum class Kind { unknown, page, files };

    static gboolean on_motion(GtkWidget*, GdkDragContext*, gint x, gint y, guint time,
                              gpointer self);
    static gboolean on_drop(GtkWidget*, GdkDragContext*, gint x, gint y, guint time, gpointer self);
    static void on_data(GtkWidget*, GdkDragContext*, gint x, gint y, GtkSelectionData*, guint info,
                        guint time, gpointer self);
    void accept_files(guint time);

    WeakRef<WebKitWebView> m_view; // the view may go before the guard, with its window
    FileReport m_report;
    // The drag under way, as far as the guard has looked into it.
    GPtr<GdkDragContext> m_drag;
    Kind m_kind = Kind::unknown;
    bool m_asked_for_addresses = false;
    std::vector<std::string> m_paths;
    gint m_x = 0;
    gint m_y = 0;
    guint m_time = 0;
};

} // namespace ws::gtk
