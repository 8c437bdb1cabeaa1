#include "gtk/gtk_menu.h"

#include "gtk/gobject_ptr.h"
#include "gtk/menu_items.h"

#include <memory>
#include <string>
#include <string_view>

namespace ws::gtk {

// The application's 128 pixel icon, embedded by the build.
extern const std::string_view app_icon_png;

namespace {

struct BarContext {
    GtkWindow* window;
    GtkAccelGroup* accel_group;
    const AppIdentity& identity;
    std::string app_name;
};

void on_activate(GtkMenuItem*, gpointer data) { activate(*static_cast<MenuItemAction*>(data)); }

void free_action(gpointer data, GClosure*) {
    delete static_cast<MenuItemAction*>(data);
}

GtkWidget* native_item(const NativeItem& item, const BarContext& context) {
    NativeItemLook look = look_of(item, context.app_name);
    GtkWidget* widget = gtk_menu_item_new_with_label(look.title.c_str());

    if (!look.key.empty()) {
        guint key = 0;
        GdkModifierType modifiers{};
        gtk_accelerator_parse(("<Primary>" + look.key).c_str(), &key, &modifiers);
        gtk_widget_add_accelerator(widget, "activate", context.accel_group, key, modifiers,
                                   GTK_ACCEL_VISIBLE);
    }

    auto action = std::make_unique<MenuItemAction>(item, context.window, context.identity,
                                                   [] { gtk_main_quit(); });
    g_signal_connect_data(widget, "activate", G_CALLBACK(on_activate), action.release(),
                          free_action, GConnectFlags{});
    return widget;
}

void fill(GtkMenuShell* shell, const Menu& menu, const BarContext& context) {
    for_each_entry(
        menu,
        [&](const Submenu& submenu) {
            GtkWidget* widget = gtk_menu_item_new_with_label(submenu.title.c_str());
            GtkWidget* items = gtk_menu_new();
            fill(GTK_MENU_SHELL(items), submenu.menu, context);
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), items);
            gtk_widget_set_sensitive(widget, submenu.enabled);
            gtk_menu_shell_append(shell, widget);
        },
        [&](const NativeItem& item) { gtk_menu_shell_append(shell, native_item(item, context)); });
}

} // namespace

// The installed icon is named after the application id; when the application is not installed
// the icon theme does not have it, and the embedded copy stands in.
void show_application_about(GtkWindow* parent, const MenuItemAction& action) {
    // The program name is the application id.
    const char* icon_name = g_get_prgname();
    GtkIconTheme* theme = gtk_icon_theme_get_for_screen(gtk_window_get_screen(parent));

    GPtr<GdkPixbuf> logo;
    if (!icon_name || !gtk_icon_theme_has_icon(theme, icon_name)) {
        GPtr<GInputStream> stream = adopt(g_memory_input_stream_new_from_data(
            app_icon_png.data(), static_cast<gssize>(app_icon_png.size()), nullptr));
        g_autoptr(GError) error = nullptr;
        logo = adopt(gdk_pixbuf_new_from_stream(stream.get(), nullptr, &error));
        if (!logo)
            g_warning("the embedded application icon does not load: %s", error->message);
        icon_name = nullptr;
    }
    if (icon_name)
        show_about_dialog(parent, action, "logo-icon-name", const_cast<char*>(icon_name));
    else
        show_about_dialog(parent, action, "logo", logo.get());
}

WebKitWebView* view_in(GtkWidget* widget) {
    if (WEBKIT_IS_WEB_VIEW(widget))
        return WEBKIT_WEB_VIEW(widget);
    if (!GTK_IS_CONTAINER(widget))
        return nullptr;
    WebKitWebView* found = nullptr;
    g_autoptr(GList) children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* child = children; child && !found; child = child->next)
        found = view_in(GTK_WIDGET(child->data));
    return found;
}

GtkWidget* build_menu_bar(const Menu& menu, GtkWindow* window, const AppIdentity& identity) {
    // The window holds its own reference to the group once it is attached.
    GPtr<GtkAccelGroup> accel_group = adopt(gtk_accel_group_new());
    gtk_window_add_accel_group(window, accel_group.get());

    // The process's own application name is the ASCII one that the desktop's media controls
    // show; the menu says the product's name.
    BarContext context{window, accel_group.get(), identity, identity.name};

    GtkWidget* bar = gtk_menu_bar_new();
    fill(GTK_MENU_SHELL(bar), menu, context);
    gtk_widget_show_all(bar);
    return bar;
}

} // namespace ws::gtk
