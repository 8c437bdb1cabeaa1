#include "gtk/gtk_menu.h"

#include "gtk/gobject_ptr.h"

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace ws::gtk {

// The application's 128 pixel icon, embedded by the build.
extern const std::string_view app_icon_png;

namespace {

// What one standard item needs when it is activated; owned by its signal connection.
// Menu items do not outlive their window in practice, but holding it weakly keeps a late
// activation from touching a dead one.
struct ItemAction {
    ItemAction(NativeItemKind kind, GtkWindow* window) : kind(kind), window(window) {}

    NativeItemKind kind;
    WeakRef<GtkWindow> window;
    std::string about_name; // About only
    AboutDetails about;     // About only, with the version filled in
};

struct BarContext {
    GtkWindow* window;
    GtkAccelGroup* accel_group;
    const AppIdentity& identity;
    std::string app_name;
};

// The installed icon is named after the application id; when the application is not installed
// the icon theme does not have it, and the embedded copy stands in.
void show_about(GtkWindow* parent, const ItemAction& action) {
    const std::string title = "About " + action.about_name;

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
    // Both logo properties take a pointer, so one call serves either; naming only the one in
    // use keeps the other from clearing it.
    const char* logo_property = icon_name ? "logo-icon-name" : "logo";
    gpointer logo_value =
        icon_name ? const_cast<char*>(icon_name) : static_cast<gpointer>(logo.get());

    auto text_or_null = [](const std::string& text) {
        return text.empty() ? nullptr : text.c_str();
    };
    const AboutDetails& about = action.about;
    const char* authors[] = {about.authors.c_str(), nullptr};

    // GTK keeps one dialog per parent window and presents it again on later calls.
    gtk_show_about_dialog(
        parent, "title", title.c_str(), "program-name", action.about_name.c_str(), "version",
        text_or_null(about.version), "comments", text_or_null(about.comments), "copyright",
        text_or_null(about.copyright), "license", text_or_null(about.license), "website",
        text_or_null(about.website), "authors", about.authors.empty() ? nullptr : authors,
        logo_property, logo_value, nullptr);
}

// The edit items run WebKit's own editing commands, which act on the page's focused element or
// selection exactly as the page's own shortcuts would.
const char* editing_command(NativeItemKind kind) {
    switch (kind) {
    case NativeItemKind::copy:
        return WEBKIT_EDITING_COMMAND_COPY;
    case NativeItemKind::cut:
        return WEBKIT_EDITING_COMMAND_CUT;
    case NativeItemKind::paste:
        return WEBKIT_EDITING_COMMAND_PASTE;
    case NativeItemKind::select_all:
        return WEBKIT_EDITING_COMMAND_SELECT_ALL;
    case NativeItemKind::about:
    case NativeItemKind::quit:
        return nullptr;
    }
    return nullptr;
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

void perform(ItemAction& action) {
    if (action.kind == NativeItemKind::about) {
        if (GPtr<GtkWindow> window = action.window.get())
            show_about(window.get(), action);
        return;
    }
    if (action.kind == NativeItemKind::quit) {
        // The toolkit's own termination: the loop ends and no window is asked to close.
        gtk_main_quit();
        return;
    }
    const char* command = editing_command(action.kind);
    GPtr<GtkWindow> window = action.window.get();
    if (!command || !window)
        return;
    // The window may have had its view replaced since the bar was built: the edit items act on
    // the view it holds now.
    if (WebKitWebView* view = view_in(GTK_WIDGET(window.get())))
        webkit_web_view_execute_editing_command(view, command);
}

void on_activate(GtkMenuItem*, gpointer data) {
    try {
        perform(*static_cast<ItemAction*>(data));
    } catch (const std::exception& e) {
        g_warning("menu item failed: %s", e.what());
    } catch (...) {
        g_warning("menu item failed");
    }
}

void free_action(gpointer data, GClosure*) {
    delete static_cast<ItemAction*>(data);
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

    auto action = std::make_unique<ItemAction>(item.kind, context.window);
    if (item.kind == NativeItemKind::about) {
        action->about_name = item.about_name;
        action->about = item.about;
        if (action->about.version.empty())
            action->about.version = context.identity.version.to_string();
    }
    g_signal_connect_data(widget, "activate", G_CALLBACK(on_activate), action.release(),
                          free_action, GConnectFlags{});
    return widget;
}

void fill(GtkMenuShell* shell, const Menu& menu, const BarContext& context);

GtkWidget* submenu_item(const Submenu& submenu, const BarContext& context) {
    GtkWidget* widget = gtk_menu_item_new_with_label(submenu.title.c_str());
    GtkWidget* items = gtk_menu_new();
    fill(GTK_MENU_SHELL(items), submenu.menu, context);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), items);
    gtk_widget_set_sensitive(widget, submenu.enabled);
    return widget;
}

void fill(GtkMenuShell* shell, const Menu& menu, const BarContext& context) {
    for (const MenuEntry& entry : menu.entries()) {
        GtkWidget* widget = std::visit(
            [&](const auto& item) {
                using Item = std::decay_t<decltype(item)>;
                if constexpr (std::is_same_v<Item, Submenu>)
                    return submenu_item(item, context);
                else
                    return native_item(item, context);
            },
            entry.item);
        gtk_menu_shell_append(shell, widget);
    }
}

} // namespace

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
