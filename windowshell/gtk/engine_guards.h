// What the GTK 3 toolkit would hand the web engine that no page of this client may have:
// navigations by whatever is dropped onto a view.
#pragma once

#include "gtk/gobject_ptr.h"
#include "gtk/engine_api.h"
#include "gtk/engine_dialogs.h"
#include "gtk/drop_guard.h"

#include <functional>
#include <string>
#include <vector>

namespace ws::gtk {

// Stands between a view and what is dragged onto it. The engine sees plain text only, so a
// dropped address (a link, a `javascript:` address, a file) never navigates the page or runs in
// it, while text still drops into editable fields. Where the window takes file drops, a drag
// that carries local files is the window's own: its paths go to `report` when it is dropped and
// the page never sees it.
class DropGuard final : public ViewDropGuard {
public:
    using FileReport = FileDropReport;
    // Without a report the window takes no file drops.
    DropGuard(WebKitWebView* view, FileReport report);
    ~DropGuard() override;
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
