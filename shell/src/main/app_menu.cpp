#include "app_menu.h"

namespace ritmo {

namespace {
constexpr const char* product_name = "Ритмолента";
constexpr const char* edit_title = "Правка";
} // namespace

ws::Menu build_app_menu() {
    // The About panel takes everything it shows from the application's own identity, so its
    // details stay empty.
    ws::Menu app_items;
    app_items.append_native({ws::NativeItemKind::about, product_name, ws::AboutDetails{}});
    app_items.append_native({ws::NativeItemKind::quit, {}, {}});

    ws::Menu bar;
    bar.append_submenu(product_name, std::move(app_items), true);

    // Copy precedes Cut on purpose: this is the product's established menu, not the common
    // Cut, Copy, Paste order.
    ws::Menu edit_items;
    edit_items.append_native({ws::NativeItemKind::copy, {}, {}});
    edit_items.append_native({ws::NativeItemKind::cut, {}, {}});
    edit_items.append_native({ws::NativeItemKind::paste, {}, {}});
    edit_items.append_native({ws::NativeItemKind::select_all, {}, {}});
    bar.append_submenu(edit_title, std::move(edit_items), true);

    return bar;
}

} // namespace ritmo
