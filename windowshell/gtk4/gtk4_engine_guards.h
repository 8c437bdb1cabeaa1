// What GTK 4 would hand the web engine from a drag that no page of this client may have.
#pragma once

#include "gtk/engine_api.h"
#include "gtk/drop_guard.h"
#include "gtk/gobject_ptr.h"

#include <functional>
#include <string>
#include <vector>

namespace ws::gtk4 {

// Keeps GTK 4's own inspector from the window's keys: GTK binds Ctrl+Shift+I and Ctrl+Shift+D to
// it on every window, on by default, where GTK 3 left them off. The keys still reach the page.
void keep_toolkit_inspector_off(GtkWindow* window);

// Stands between a view and what is dragged onto it, with a drop target on the view's holder
// that hears of a drag before the engine's target on the view. A drag of plain text alone is
// the engine's, so text still drops into editable fields. Every other drag (an address, a link
// record, markup, files) is held from the engine, whose own targets are switched off until it
// leaves, so that nothing dropped navigates the page or runs in it; where the window takes
// file drops, the local files such a drag carries go to `report` when it is dropped, and the
// page never sees them.
class DropGuard final : public gtk::ViewDropGuard {
public:
    using FileReport = gtk::FileDropReport;
    // Without a report the window takes no file drops. `holder` is the view's parent widget.
    DropGuard(GtkWidget* holder, WebKitWebView* view, FileReport report);
    ~DropGuard() override;
    DropGuard(const DropGuard&) = delete;
    DropGuard& operator=(const DropGuard&) = delete;

private:
    static gboolean on_accept(GtkDropTargetAsync*, GdkDrop* drop, gpointer self);
    static GdkDragAction on_motion(GtkDropTargetAsync*, GdkDrop* drop, double x, double y,
                                   gpointer self);
    static gboolean on_drop(GtkDropTargetAsync*, GdkDrop* drop, double x, double y,
                            gpointer self);
    static void on_leave(GtkDropTargetAsync*, GdkDrop* drop, gpointer self);
    // Switches the engine's drop targets on the view off while a held drag is over it.
    void hold_engine(bool held);

    gtk::WeakRef<WebKitWebView> m_view; // the view may go before the guard, with its window
    gtk::WeakRef<GtkWidget> m_holder;
    GtkEventController* m_target; // owned by the holder
    FileReport m_report;
    bool m_holding = false;
};

} // namespace ws::gtk4
