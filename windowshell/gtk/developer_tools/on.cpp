// The development client: the inspector, reload keys and the pages' console on stderr.
#include "gtk/developer_tools.h"
#include "gtk/engine_dialogs.h"

#include <gdk/gdkkeysyms.h>

#include <cstring>

namespace ws::gtk::developer_tools {
namespace {

// The pages' console lines are info lines; the development client shows them without
// G_MESSAGES_DEBUG, and every other line as the release client does.
GLogWriterOutput write_log(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
    if (level & G_LOG_LEVEL_INFO) {
        bool ours = false;
        bool console = false;
        for (gsize i = 0; i < count; ++i) {
            const char* value = static_cast<const char*>(fields[i].value);
            if (fields[i].length != -1 || !value)
                continue;
            if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0)
                ours = std::strcmp(value, log_domain) == 0;
            else if (std::strcmp(fields[i].key, "RITMO_EVENT") == 0)
                console = std::strcmp(value, "page-console") == 0;
        }
        if (ours && console)
            return g_log_writer_standard_streams(level, fields, count, nullptr);
    }
    return g_log_writer_default(level, fields, count, nullptr);
}

void find_shown_view(GtkWidget* widget, gpointer data) {
    auto* found = static_cast<WebKitWebView**>(data);
    if (*found)
        return;
    if (WEBKIT_IS_WEB_VIEW(widget)) {
        // A window may keep a view parked out of sight; the one shown is the page.
        if (gtk_widget_get_visible(widget))
            *found = WEBKIT_WEB_VIEW(widget);
        return;
    }
    if (GTK_IS_CONTAINER(widget))
        gtk_container_forall(GTK_CONTAINER(widget), find_shown_view, data);
}

// The web view in the window that has the focus, or else the one the window shows.
WebKitWebView* focused_view(GtkWindow* window) {
    for (GtkWidget* w = gtk_window_get_focus(window); w; w = gtk_widget_get_parent(w)) {
        if (WEBKIT_IS_WEB_VIEW(w))
            return WEBKIT_WEB_VIEW(w);
    }
    WebKitWebView* found = nullptr;
    find_shown_view(GTK_WIDGET(window), &found);
    return found;
}

gboolean on_key(GtkWidget* widget, GdkEventKey* event, gpointer) {
    const auto mods = event->state & gtk_accelerator_get_default_mod_mask();
    const guint key = gdk_keyval_to_lower(event->keyval);
    const bool ctrl = mods == GDK_CONTROL_MASK;
    const bool ctrl_shift = mods == (GDK_CONTROL_MASK | GDK_SHIFT_MASK);
    enum class Act { none, reload, reload_fresh, inspect } act = Act::none;
    if ((key == GDK_KEY_F5 && mods == 0) || (ctrl && key == GDK_KEY_r))
        act = Act::reload;
    else if (ctrl_shift && key == GDK_KEY_r)
        act = Act::reload_fresh;
    else if (ctrl_shift && key == GDK_KEY_i)
        act = Act::inspect;
    if (act == Act::none)
        return FALSE;
    WebKitWebView* view = focused_view(GTK_WINDOW(widget));
    if (!view)
        return FALSE;
    switch (act) {
    case Act::reload:
        webkit_web_view_reload(view);
        break;
    case Act::reload_fresh:
        webkit_web_view_reload_bypass_cache(view);
        break;
    case Act::inspect:
        webkit_web_inspector_show(webkit_web_view_get_inspector(view));
        break;
    case Act::none:
        break;
    }
    log(LogLevel::info, "developer-key",
        act == Act::inspect ? "inspector opened" : "page reloaded from the keyboard");
    return TRUE;
}

} // namespace

void prepare_process() {
    // Set once, before the first line is written.
    g_log_set_writer_func(write_log, nullptr, nullptr);
    keep_inspect_item();
}

void configure(WebKitSettings* settings) {
    webkit_settings_set_enable_developer_extras(settings, TRUE);
}

void attach(GtkWindow* window) {
    g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), nullptr);
}

LogLevel page_console_detail() {
    return LogLevel::info;
}

} // namespace ws::gtk::developer_tools
