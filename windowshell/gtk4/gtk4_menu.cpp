#include "gtk4/gtk4_menu.h"

#include "gtk/engine_api.h"
#include "gtk/gobject_ptr.h"

#include <exception>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace ws::gtk4 {
namespace {

using gtk::adopt;
using gtk::GPtr;

// What one standard item needs when it is activated; owned by its action.
struct ItemAction {
    NativeItemKind kind;
    GtkWindow* window; // the window owns the action group, so it outlives the action
    std::function<void()> quit;
    std::string about_name; // About only
    AboutDetails about;     // About only, with the version filled in
};

void show_about(GtkWindow* parent, const ItemAction& action) {
    const std::string title = "About " + action.about_name;
    // The program name is the application id, which names its icon; the shell has given the
    // icon theme the embedded copy where no installed icon has that name.
    const char* icon_name = g_get_prgname();
    auto text_or_null = [](const std::string& text) {
        return text.empty() ? nullptr : text.c_str();
    };
    const AboutDetails& about = action.about;
    const char* authors[] = {about.authors.c_str(), nullptr};
    gtk_show_about_dialog(
        parent, "title", title.c_str(), "program-name", action.about_name.c_str(), "version",
        text_or_null(about.version), "comments", text_or_null(about.comments), "copyright",
        text_or_null(about.copyright), "license", text_or_null(about.license), "website",
        text_or_null(about.website), "authors", about.authors.empty() ? nullptr : authors,
        "logo-icon-name", icon_name, nullptr);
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
    for (GtkWidget* child = gtk_widget_get_first_child(widget); child;
         child = gtk_widget_get_next_sibling(child)) {
        if (WebKitWebView* found = view_in(child))
            return found;
    }
    return nullptr;
}

void perform(const ItemAction& action) {
    if (action.kind == NativeItemKind::about) {
        show_about(action.window, action);
        return;
    }
    if (action.kind == NativeItemKind::quit) {
        // The toolkit's own termination: the loop ends and no window is asked to close.
        action.quit();
        return;
    }
    // The window may have had its view replaced since the bar was built: the edit items act on
    // the view it holds now.
    if (const char* command = editing_command(action.kind))
        if (WebKitWebView* view = view_in(GTK_WIDGET(action.window)))
            webkit_web_view_execute_editing_command(view, command);
}

void on_activate(GSimpleAction*, GVariant*, gpointer data) {
    try {
        perform(*static_cast<ItemAction*>(data));
    } catch (const std::exception& e) {
        g_warning("menu item failed: %s", e.what());
    } catch (...) {
        g_warning("menu item failed");
    }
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

    auto state = std::make_unique<ItemAction>(
        ItemAction{item.kind, context.window, context.quit, {}, {}});
    if (item.kind == NativeItemKind::about) {
        state->about_name = item.about_name;
        state->about = item.about;
        if (state->about.version.empty())
            state->about.version = context.identity.version.to_string();
    }
    auto action = adopt(g_simple_action_new(name.c_str(), nullptr));
    g_signal_connect_data(action.get(), "activate", G_CALLBACK(on_activate), state.release(),
                          [](gpointer data, GClosure*) { delete static_cast<ItemAction*>(data); },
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

void fill(GMenu* shell, const Menu& menu, BarContext& context);

GPtr<GMenuItem> submenu_item(const Submenu& submenu, BarContext& context) {
    auto items = adopt(g_menu_new());
    // A menu model has no insensitive submenus: a disabled one opens, and its items are.
    const bool enabled = std::exchange(context.enabled, context.enabled && submenu.enabled);
    fill(items.get(), submenu.menu, context);
    context.enabled = enabled;
    return adopt(g_menu_item_new_submenu(submenu.title.c_str(), G_MENU_MODEL(items.get())));
}

void fill(GMenu* shell, const Menu& menu, BarContext& context) {
    for (const MenuEntry& entry : menu.entries()) {
        GPtr<GMenuItem> item = std::visit(
            [&](const auto& item) {
                using Item = std::decay_t<decltype(item)>;
                if constexpr (std::is_same_v<Item, Submenu>)
                    return submenu_item(item, context);
                else
                    return native_item(item, context);
            },
            entry.item);
        if (item)
            g_menu_append_item(shell, item.get());
    }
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
