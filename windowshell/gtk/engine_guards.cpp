#include "gtk/engine_guards.h"

#include <cstring>
#include <utility>

namespace ws::gtk {
namespace {

constexpr const char* uri_list_target = "text/uri-list";

bool offers(GdkDragContext* drag, GdkAtom target) {
    return g_list_find(gdk_drag_context_list_targets(drag), target) != nullptr;
}

GdkAtom uri_list_atom() {
    return gdk_atom_intern_static_string(uri_list_target);
}

// The local files an address list names. Addresses of other kinds, and files on other hosts,
// are no files of this desktop.
std::vector<std::string> local_paths(GtkSelectionData* data) {
    std::vector<std::string> paths;
    g_auto(GStrv) uris = gtk_selection_data_get_uris(data);
    if (!uris)
        return paths;
    for (gchar** uri = uris; *uri; ++uri) {
        g_autofree gchar* host = nullptr;
        g_autofree gchar* path = g_filename_from_uri(*uri, &host, nullptr);
        if (path && (!host || g_ascii_strcasecmp(host, "localhost") == 0))
            paths.emplace_back(path);
    }
    return paths;
}

// Text is the one kind of drag data the engine is given. Address lists, browser link records
// and markup all carry addresses that the engine would load, run (`javascript:`) or turn into
// files for the page; they reach it empty.
bool is_passed_on(GtkSelectionData* data) {
    GdkAtom target = gtk_selection_data_get_target(data);
    return gtk_targets_include_text(&target, 1) || gtk_selection_data_get_length(data) <= 0;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
    return trim_context_menu(menu);
}

} // namespace

void trim_context_menus_of(WebKitWebView* view) {
    g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
}

std::unique_ptr<ViewDropGuard> guard_drops(GtkBox*, WebKitWebView* view, FileDropReport report) {
    return std::make_unique<DropGuard>(view, std::move(report));
}

DropGuard::DropGuard(WebKitWebView* view, FileReport report)
    : m_view(view), m_report(std::move(report)) {
    // The engine listens to these after the default handlers; ours come first and can keep a
    // drag from it.
    g_signal_connect(view, "drag-motion", G_CALLBACK(on_motion), this);
    g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), this);
    g_signal_connect(view, "drag-data-received", G_CALLBACK(on_data), this);
}

DropGuard::~DropGuard() {
    if (GPtr<WebKitWebView> view = m_view.get())
        g_signal_handlers_disconnect_by_data(view.get(), this);
}

gboolean DropGuard::on_motion(GtkWidget* widget, GdkDragContext* drag, gint x, gint y, guint time,
                              gpointer data) {
    auto* self = static_cast<DropGuard*>(data);
    if (self->m_drag.get() != drag) {
        self->m_drag = retain(drag);
        self->m_kind = Kind::unknown;
        self->m_asked_for_addresses = false;
        self->m_paths.clear();
    }
    self->m_x = x;
    self->m_y = y;
    self->m_time = time;
    switch (self->m_kind) {
    case Kind::page:
        return FALSE;
    case Kind::files:
        self->accept_files(time);
        return TRUE;
    case Kind::unknown:
        break;
    }
    if (!self->m_report || !offers(drag, uri_list_atom())) {
        self->m_kind = Kind::page;
        return FALSE;
    }
    // Whether the drag carries files decides whose it is; the page sees nothing until then.
    if (!self->m_asked_for_addresses) {
        self->m_asked_for_addresses = true;
        gtk_drag_get_data(widget, drag, uri_list_atom(), time);
    }
    gdk_drag_status(drag, static_cast<GdkDragAction>(0), time);
    return TRUE;
}

void DropGuard::on_data(GtkWidget* widget, GdkDragContext* drag, gint x, gint y,
                        GtkSelectionData* selection, guint info, guint time, gpointer data) {
    auto* self = static_cast<DropGuard*>(data);
    const bool our_question = drag == self->m_drag.get() && self->m_kind == Kind::unknown &&
                              self->m_asked_for_addresses &&
                              gtk_selection_data_get_target(selection) == uri_list_atom();
    if (!our_question) {
        if (is_passed_on(selection))
            return;
        // The toolkit owns the data it received, so the engine gets an empty copy instead.
        g_signal_stop_emission_by_name(widget, "drag-data-received");
        g_autoptr(GtkSelectionData) empty = gtk_selection_data_copy(selection);
        gtk_selection_data_set(empty, gtk_selection_data_get_data_type(selection), 8,
                               reinterpret_cast<const guchar*>(""), 0);
        g_signal_emit_by_name(widget, "drag-data-received", drag, x, y, empty, info, time);
        return;
    }
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    self->m_paths = local_paths(selection);
    if (!self->m_paths.empty()) {
        self->m_kind = Kind::files;
        self->accept_files(self->m_time);
        return;
    }
    // No files: the drag is the page's, from where the pointer is now.
    self->m_kind = Kind::page;
    gboolean handled = FALSE;
    g_signal_emit_by_name(widget, "drag-motion", drag, self->m_x, self->m_y, self->m_time,
                          &handled);
}

gboolean DropGuard::on_drop(GtkWidget*, GdkDragContext* drag, gint, gint, guint time,
                            gpointer data) {
    auto* self = static_cast<DropGuard*>(data);
    if (drag != self->m_drag.get() || self->m_kind == Kind::page)
        return FALSE;
    const bool files = self->m_kind == Kind::files;
    gtk_drag_finish(drag, files, FALSE, time);
    std::vector<std::string> paths = std::move(self->m_paths);
    self->m_drag.reset();
    self->m_kind = Kind::unknown;
    if (files)
        self->m_report(std::move(paths));
    return TRUE;
}

void DropGuard::accept_files(guint time) {
    const GdkDragAction offered = gdk_drag_context_get_actions(m_drag.get());
    const GdkDragAction action = (offered & GDK_ACTION_COPY)
                                     ? GDK_ACTION_COPY
                                     : gdk_drag_context_get_suggested_action(m_drag.get());
    gdk_drag_status(m_drag.get(), action, time);
}

} // namespace ws::gtk
