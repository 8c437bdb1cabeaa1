#include "gtk4/gtk4_engine_guards.h"
#include "gtk/engine_dialogs.h"

#include <memory>

namespace ws::gtk4 {
namespace {

// The formats by which a drag offers plain text, as GTK 4 and X11 owners name them.
bool is_text_format(const char* mime) {
    static constexpr const char* text[] = {"text/plain", "text/plain;charset=utf-8", "UTF8_STRING",
                                           "TEXT", "STRING", "COMPOUND_TEXT"};
    for (const char* name : text)
        if (g_ascii_strcasecmp(mime, name) == 0)
            return true;
    return false;
}

bool only_text(GdkContentFormats* formats) {
    gsize count = 0;
    const char* const* mimes = gdk_content_formats_get_mime_types(formats, &count);
    gsize types = 0;
    const GType* gtypes = gdk_content_formats_get_gtypes(formats, &types);
    for (gsize i = 0; i < types; ++i)
        if (gtypes[i] != G_TYPE_STRING)
            return false;
    for (gsize i = 0; i < count; ++i)
        if (!is_text_format(mimes[i]))
            return false;
    return count + types > 0;
}

bool offers_files(GdkContentFormats* formats) {
    return gdk_content_formats_contain_gtype(formats, GDK_TYPE_FILE_LIST) ||
           gdk_content_formats_contain_mime_type(formats, "text/uri-list");
}

// The local files of a file list. Files on other hosts are no files of this desktop.
std::vector<std::string> local_paths(const GValue* value) {
    std::vector<std::string> paths;
    auto* files = static_cast<GSList*>(g_value_get_boxed(value));
    for (GSList* item = files; item; item = item->next) {
        g_autofree char* path = g_file_get_path(G_FILE(item->data));
        if (path)
            paths.emplace_back(path);
    }
    return paths;
}

struct PendingDrop {
    gtk::GPtr<GdkDrop> drop;
    DropGuard::FileReport report;
};

// Ctrl+Shift+I and Ctrl+Shift+D, the toolkit inspector's keys, whatever else is held.
bool is_inspector_key(guint key, GdkModifierType state) {
    const auto held = GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK);
    return (state & held) == held &&
           (key == GDK_KEY_I || key == GDK_KEY_i || key == GDK_KEY_D || key == GDK_KEY_d);
}

// Hands the key's press to the focused widget (the page's view) and ends it there, before the
// window's own binding could see it on its way back; its release goes on as usual.
gboolean pass_inspector_key(GtkEventControllerKey* controller, guint key, guint, GdkModifierType state,
                            gpointer) {
    if (!is_inspector_key(key, state))
        return FALSE;
    auto* window = GTK_WINDOW(gtk_event_controller_get_widget(GTK_EVENT_CONTROLLER(controller)));
    if (GtkWidget* focus = gtk_window_get_focus(window))
        gtk_event_controller_key_forward(controller, focus);
    return TRUE;
}

} // namespace

void keep_toolkit_inspector_off(GtkWindow* window) {
    GtkEventController* keys = gtk_event_controller_key_new();
    gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
    g_signal_connect(keys, "key-pressed", G_CALLBACK(pass_inspector_key), nullptr);
    gtk_widget_add_controller(GTK_WIDGET(window), keys);
}

DropGuard::DropGuard(GtkWidget* holder, WebKitWebView* view, FileReport report)
    : m_view(view), m_holder(holder), m_report(std::move(report)) {
    // Heard in the capture phase on the view's holder: a drag enters the holder before the view,
    // so the engine's targets can be switched off before the drag reaches them.
    GtkDropTargetAsync* target =
        gtk_drop_target_async_new(nullptr, GdkDragAction(GDK_ACTION_COPY | GDK_ACTION_MOVE |
                                                         GDK_ACTION_LINK));
    m_target = GTK_EVENT_CONTROLLER(target);
    gtk_event_controller_set_propagation_phase(m_target, GTK_PHASE_CAPTURE);
    g_signal_connect(target, "accept", G_CALLBACK(on_accept), this);
    g_signal_connect(target, "drag-enter", G_CALLBACK(on_motion), this);
    g_signal_connect(target, "drag-motion", G_CALLBACK(on_motion), this);
    g_signal_connect(target, "drag-leave", G_CALLBACK(on_leave), this);
    g_signal_connect(target, "drop", G_CALLBACK(on_drop), this);
    gtk_widget_add_controller(holder, m_target);
}

DropGuard::~DropGuard() {
    hold_engine(false);
    if (gtk::GPtr<GtkWidget> holder = m_holder.get()) {
        g_signal_handlers_disconnect_by_data(m_target, this);
        gtk_widget_remove_controller(holder.get(), m_target);
    }
}

void DropGuard::hold_engine(bool held) {
    if (m_holding == held)
        return;
    m_holding = held;
    gtk::GPtr<WebKitWebView> view = m_view.get();
    if (!view)
        return;
    gtk::GPtr<GListModel> controllers = gtk::adopt(gtk_widget_observe_controllers(GTK_WIDGET(view.get())));
    for (guint i = 0; i < g_list_model_get_n_items(controllers.get()); ++i) {
        gtk::GPtr<GtkEventController> controller =
            gtk::adopt(GTK_EVENT_CONTROLLER(g_list_model_get_item(controllers.get(), i)));
        if (GTK_IS_DROP_TARGET_ASYNC(controller.get()) || GTK_IS_DROP_TARGET(controller.get()))
            gtk_event_controller_set_propagation_phase(controller.get(),
                                                       held ? GTK_PHASE_NONE : GTK_PHASE_BUBBLE);
    }
}

void DropGuard::on_leave(GtkDropTargetAsync*, GdkDrop*, gpointer data) {
    static_cast<DropGuard*>(data)->hold_engine(false);
}

gboolean DropGuard::on_accept(GtkDropTargetAsync*, GdkDrop* drop, gpointer data) {
    // A drag of text alone goes on to the engine; every other one is held here.
    const bool held = !only_text(gdk_drop_get_formats(drop));
    static_cast<DropGuard*>(data)->hold_engine(held);
    return held ? TRUE : FALSE;
}

GdkDragAction DropGuard::on_motion(GtkDropTargetAsync*, GdkDrop* drop, double, double,
                                   gpointer data) {
    auto* self = static_cast<DropGuard*>(data);
    if (!self->m_report || !offers_files(gdk_drop_get_formats(drop)))
        return GdkDragAction(0);
    const GdkDragAction offered = gdk_drop_get_actions(drop);
    return (offered & GDK_ACTION_COPY) ? GDK_ACTION_COPY : GdkDragAction(offered & -offered);
}

gboolean DropGuard::on_drop(GtkDropTargetAsync*, GdkDrop* drop, double, double, gpointer data) {
    auto* self = static_cast<DropGuard*>(data);
    self->hold_engine(false);
    if (!self->m_report || !offers_files(gdk_drop_get_formats(drop))) {
        gdk_drop_finish(drop, GdkDragAction(0));
        return TRUE;
    }
    // The files are read before the drop is finished; the guard may be gone by then, so the
    // read holds what it needs itself.
    auto* pending = new PendingDrop{gtk::retain(drop), self->m_report};
    gdk_drop_read_value_async(
        drop, GDK_TYPE_FILE_LIST, G_PRIORITY_DEFAULT, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer boxed) {
            std::unique_ptr<PendingDrop> pending(static_cast<PendingDrop*>(boxed));
            const GValue* value = gdk_drop_read_value_finish(GDK_DROP(source), result, nullptr);
            std::vector<std::string> paths = value ? local_paths(value) : std::vector<std::string>{};
            gdk_drop_finish(pending->drop.get(), paths.empty() ? GdkDragAction(0) : GDK_ACTION_COPY);
            if (!paths.empty())
                pending->report(std::move(paths));
        },
        pending);
    return TRUE;
}

} // namespace ws::gtk4

namespace ws::gtk {
namespace {

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, WebKitHitTestResult*, gpointer) {
    return trim_context_menu(menu);
}

} // namespace

void trim_context_menus_of(WebKitWebView* view) {
    g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
}

std::unique_ptr<ViewDropGuard> guard_drops(GtkBox* holder, WebKitWebView* view,
                                           FileDropReport report) {
    return std::make_unique<gtk4::DropGuard>(GTK_WIDGET(holder), view, std::move(report));
}

} // namespace ws::gtk
