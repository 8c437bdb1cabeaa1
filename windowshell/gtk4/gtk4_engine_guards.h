// What GTK 4 would hand the web engine from a drag that no page of this client may have.
#pragma once

#include "gtk/engine_api.h"
#include "gtk/gobject_ptr.h"

#include <functional>
#include <string>
#include <vector>

namespace ws::gtk4 {

// Stands between a view and what is dragged onto it, with a drop target of its own that hears
// of a drag before the engine's. A drag of plain text alone is the engine's, so text still
// drops into editable fields. Every other drag (an address, a link record, markup, files) is
// held from the engine, so that nothing dropped navigates the page or runs in it; where the
// window takes file drops, the local files such a drag carries go to `report` when it is
// dropped, and the page never sees them.
class DropGuard {
public:
    using FileReport = std::function<void(std::vector<std::string> paths)>;
    // Without a report the window takes no file drops.
    DropGuard(WebKitWebView* view, FileReport report);
    ~DropGuard();
    DropGuard(const DropGuard&) = delete;
    DropGuard& operator=(const DropGuard&) = delete;

private:
    static gboolean on_accept(GtkDropTargetAsync*, GdkDrop* drop, gpointer self);
    static GdkDragAction on_motion(GtkDropTargetAsync*, GdkDrop* drop, double x, double y,
                                   gpointer self);
    static gboolean on_drop(GtkDropTargetAsync*, GdkDrop* drop, double x, double y,
                            gpointer self);

    gtk::WeakRef<WebKitWebView> m_view; // the view may go before the guard, with its window
    GtkEventController* m_target;       // owned by the view
    FileReport m_report;
};

} // namespace ws::gtk4
