#include "gtk4/gtk4_menu.h"

#include "gtk/engine_api.h"
#include "gtk/gobject_ptr.h"
#include "gtk/menu_items.h"

#include <memory>
#include <string>
#include <utility>

namespace ws::gtk {

void show_application_about(GtkWindow* parent, const MenuItemAction& action) {
    // The program name is the application id, which names its icon; the shell has given the
    // icon theme the embedded copy where no installed icon has that name.
    show_about_dialog(parent, action, "logo-icon-name", const_cast<char*>(g_get_prgname()));
}

WebKitWebView* view_in(GtkWidget* widget) {
    if (WEBKIT_IS_WEB_VIEW(widget))
        return WEBKIT_WEB_VIEW(widget);
    for (GtkWidget* child = gtk_widget_get_first_child(widget); child;
         child = gtk_widget_get_next_sibling(child)) {
        if (WebKitWebView* found = view_in(child))
            return found;
    }
    return nullptr;
}

} // namespace ws::gtk

namespace ws::gtk4 {
namespace {

using gtk::adopt;
using gtk::GPtr;
using gtk::MenuItemAction;

void on_activate(GSimpleAction*, GVariant*, gpointer data) {
    gtk::activate(*static_cast<MenuItemAction*>(data));
}

struct BarContext {
    GtkWindow* window;
    GSimpleActionGroup* actions;
    GtkShortcutController* shortcuts;
    const AppIdentity& identity;
    std::string app_name;
    std::function<void()> quit;
    int next = 0;
    bool enabled = true; // false inside a disabled submenu
};

constexpr const char* action_prefix = "menu";

GPtr<GMenuItem> native_item(const NativeItem& item, BarContext& context) {
    NativeItemLook look = look_of(item, context.app_name);
    const std::string name = "item" + std::to_string(context.next++);

    auto state = std::make_unique<MenuItemAction>(item, context.window, context.identity,
                                                  context.quit);
    auto action = adopt(g_simple_action_new(name.c_str(), nullptr));
    g_signal_connect_data(
        action.get(), "activate", G_CALLBACK(on_activate), state.release(),
        [](gpointer data, GClosure*) { delete static_cast<MenuItemAction*>(data); },
        GConnectFlags{});
    g_simple_action_set_enabled(action.get(), context.enabled);
    g_action_map_add_action(G_ACTION_MAP(context.actions), G_ACTION(action.get()));

    const std::string detailed = std::string(action_prefix) + "." + name;
    auto entry = adopt(g_menu_item_new(look.title.c_str(), detailed.c_str()));
    if (!look.key.empty()) {
        const std::string accel = "<Primary>" + look.key;
        g_menu_item_set_attribute(entry.get(), "accel", "s", accel.c_str());
        GtkShortcutTrigger* trigger = gtk_shortcut_trigger_parse_string(accel.c_str());
        GtkShortcutAction* named = gtk_named_action_new(detailed.c_str());
        if (trigger)
            gtk_shortcut_controller_add_shortcut(context.shortcuts,
                                                 gtk_shortcut_new(trigger, named));
        else
            g_object_unref(named);
    }
    return entry;
}

void fill(GMenu* shell, const Menu& menu, BarContext& context) {
    gtk::for_each_entry(
        menu,
        [&](const Submenu& submenu) {
            auto items = adopt(g_menu_new());
            // A menu model has no insensitive submenus: a disabled one opens, and its items are.
            const bool enabled = std::exchange(context.enabled, context.enabled && submenu.enabled);
            fill(items.get(), submenu.menu, context);
            context.enabled = enabled;
            auto entry =
                adopt(g_menu_item_new_submenu(submenu.title.c_str(), G_MENU_MODEL(items.get())));
            g_menu_append_item(shell, entry.get());
        },
        [&](const NativeItem& item) {
            if (GPtr<GMenuItem> entry = native_item(item, context))
                g_menu_append_item(shell, entry.get());
        });
}

} // namespace

GtkWidget* build_menu_bar(const Menu& menu, GtkWindow* window, const AppIdentity& identity,
                          std::function<void()> quit) {
    auto actions = adopt(g_simple_action_group_new());
    gtk_widget_insert_action_group(GTK_WIDGET(window), action_prefix, G_ACTION_GROUP(actions.get()));
    // The window's key equivalents run before the page sees the key, as GTK 3's accelerators
    // did.
    GtkEventController* shortcuts = gtk_shortcut_controller_new();
    gtk_event_controller_set_propagation_phase(shortcuts, GTK_PHASE_CAPTURE);
    gtk_widget_add_controller(GTK_WIDGET(window), shortcuts);

    // The process's own application name is the ASCII one that the desktop's media controls
    // show; the menu says the product's name.
    BarContext context{window, actions.get(), GTK_SHORTCUT_CONTROLLER(shortcuts), identity,
                       identity.name, std::move(quit)};
    auto model = adopt(g_menu_new());
    fill(model.get(), menu, context);
    return gtk_popover_menu_bar_new_from_model(G_MENU_MODEL(model.get()));
}

} // namespace ws::gtk4
