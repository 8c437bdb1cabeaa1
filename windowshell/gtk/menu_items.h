// What the application menu's standard items do, on either toolkit. Each backend builds its own
// bar (gtk_menu.cpp, gtk4_menu.cpp) and hands the items' activations here.
#pragma once

#include "gtk/engine_api.h"
#include "gtk/gobject_ptr.h"
#include "windowshell/menu.h"
#include "windowshell/start_record.h"

#include <functional>
#include <string>
#include <type_traits>
#include <variant>

namespace ws::gtk {

// What one standard item needs when it is activated, owned by the item's signal connection.
// Menu items do not outlive their window in practice, but holding it weakly keeps a late
// activation from touching a dead one.
struct MenuItemAction {
    // `quit` ends the application the toolkit's way: the loop ends and no window is asked.
    MenuItemAction(const NativeItem& item, GtkWindow* window, const AppIdentity& identity,
                   std::function<void()> quit);

    NativeItemKind kind;
    WeakRef<GtkWindow> window;
    std::function<void()> quit;
    std::string about_name; // About only
    AboutDetails about;     // About only, with the version filled in
};

// Carries out the item: About shows the application's About dialog over the window, Quit ends
// the application, the edit items act on the web view the window holds at the time (it may
// have been replaced since the bar was built). A failure is logged, never thrown into the toolkit.
void activate(const MenuItemAction& action);

// The toolkit's About dialog for the item, over `parent`, with the logo given as the one
// property the toolkit shows it by: naming only the one in use keeps the other from clearing it.
void show_about_dialog(GtkWindow* parent, const MenuItemAction& action, const char* logo_property,
                       gpointer logo_value);

// Each backend's own: the About dialog with the logo its toolkit can show (calls the above).
void show_application_about(GtkWindow* parent, const MenuItemAction& action);

// Each backend's own: the web view among the widget and its descendants, if any.
WebKitWebView* view_in(GtkWidget* widget);

// Calls `on_submenu(const Submenu&)` or `on_item(const NativeItem&)` for each entry of the menu,
// in order.
template <typename OnSubmenu, typename OnItem>
void for_each_entry(const Menu& menu, OnSubmenu&& on_submenu, OnItem&& on_item) {
    for (const MenuEntry& entry : menu.entries()) {
        std::visit(
            [&](const auto& item) {
                using Item = std::decay_t<decltype(item)>;
                if constexpr (std::is_same_v<Item, Submenu>)
                    on_submenu(item);
                else
                    on_item(item);
            },
            entry.item);
    }
}

} // namespace ws::gtk
