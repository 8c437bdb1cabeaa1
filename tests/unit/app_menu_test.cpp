/*
 * Checks the application menu as plain data: each test takes a ws::Menu, unpacks its entries and
 * compares kinds, titles, flags and shortcut keys with expected values. submenu_at and items_of
 * unwrap the variant held in each entry, and shown_items passes the results through ws::look_of to
 * get the visible text. The last two tests build their own items and menus, so they exercise title
 * trimming and menu equality apart from ritmo::build_app_menu.
 */
#include "app_menu.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace {

using ws::NativeItemKind;

// Throws on a bad index (at) or on an entry that is not a submenu (std::get), which fails the
// calling test. The result refers into the menu, so it must not outlive it.
const ws::Submenu& submenu_at(const ws::Menu& menu, std::size_t index) {
    return std::get<ws::Submenu>(menu.entries().at(index).item);
}

// Returns copies, so callers may pass a submenu of a temporary menu and keep the result. A nested
// submenu records a failure but is skipped, and the remaining items are still collected.
std::vector<ws::NativeItem> items_of(const ws::Menu& menu) {
    std::vector<ws::NativeItem> items;
    for (const ws::MenuEntry& entry : menu.entries()) {
        const auto* item = std::get_if<ws::NativeItem>(&entry.item);
        EXPECT_NE(item, nullptr) << "a submenu nested where only standard items belong";
        if (item)
            items.push_back(*item);
    }
    return items;
}

struct Shown {
    std::string title;
    std::string key;
    bool operator==(const Shown&) const = default;
};

// GoogleTest finds this operator when an EXPECT_EQ on Shown values fails, and prints readable
// titles and keys with it.
std::ostream& operator<<(std::ostream& out, const Shown& shown) {
    return out << '"' << shown.title << "\" key \"" << shown.key << '"';
}

std::vector<Shown> shown_items(const ws::Menu& menu, std::string_view app_name) {
    std::vector<Shown> shown;
    for (const ws::NativeItem& item : items_of(menu)) {
        ws::NativeItemLook look = ws::look_of(item, app_name);
        shown.push_back({look.title, look.key});
    }
    return shown;
}

TEST(AppMenu, bar_holds_exactly_the_product_and_edit_submenus_enabled_in_order) {
    ws::Menu bar = ritmo::build_app_menu();

    // These checks are fatal because the lines below index entries 0 and 1 and unwrap them as
    // submenus.
    ASSERT_EQ(bar.entries().size(), 2u);
    ASSERT_TRUE(std::holds_alternative<ws::Submenu>(bar.entries()[0].item));
    ASSERT_TRUE(std::holds_alternative<ws::Submenu>(bar.entries()[1].item));
    EXPECT_EQ(submenu_at(bar, 0).title, "Ритмолента");
    EXPECT_TRUE(submenu_at(bar, 0).enabled);
    EXPECT_EQ(submenu_at(bar, 1).title, "Правка");
    EXPECT_TRUE(submenu_at(bar, 1).enabled);
}

TEST(AppMenu, product_submenu_is_about_with_product_name_and_empty_details_then_quit) {
    // The temporary menu lives until the end of this statement, by which time items_of has copied
    // what the test needs.
    std::vector<ws::NativeItem> items = items_of(submenu_at(ritmo::build_app_menu(), 0).menu);

    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].kind, NativeItemKind::about);
    EXPECT_EQ(items[0].about_name, "Ритмолента");
    EXPECT_EQ(items[0].about, ws::AboutDetails{});
    EXPECT_EQ(items[1].kind, NativeItemKind::quit);
}

TEST(AppMenu, edit_submenu_lists_copy_cut_paste_select_all_in_that_order) {
    std::vector<NativeItemKind> kinds;
    for (const ws::NativeItem& item : items_of(submenu_at(ritmo::build_app_menu(), 1).menu))
        kinds.push_back(item.kind);

    EXPECT_EQ(kinds,
              (std::vector<NativeItemKind>{NativeItemKind::copy, NativeItemKind::cut,
                                           NativeItemKind::paste, NativeItemKind::select_all}));
}

TEST(AppMenu, items_show_their_titles_and_primary_key_equivalents) {
    ws::Menu bar = ritmo::build_app_menu();

    EXPECT_EQ(shown_items(submenu_at(bar, 0).menu, "Ритмолента"),
              (std::vector<Shown>{{"About Ритмолента", ""}, {"Quit Ритмолента", "q"}}));
    EXPECT_EQ(
        shown_items(submenu_at(bar, 1).menu, "Ритмолента"),
        (std::vector<Shown>{{"Copy", "c"}, {"Cut", "x"}, {"Paste", "v"}, {"Select All", "a"}}));
}

TEST(NativeItemLook, quit_title_takes_the_reported_name_without_surrounding_white_space) {
    struct Case {
        std::string_view app_name;
        std::string title;
    };
    const Case cases[] = {
        {"Ритмолента", "Quit Ритмолента"},
        {"  Ритмолента\t\n", "Quit Ритмолента"},
        {" Ритмо лента ", "Quit Ритмо лента"},
        // No-break and ideographic spaces pad names as well as ASCII blanks do.
        {"\u00a0Ритмолента\u3000", "Quit Ритмолента"},
        {"", "Quit"},
        {" \t ", "Quit"},
        {"\u2003", "Quit"},
    };
    // One quit item serves all cases, because the application name reaches look_of as an argument.
    // A name that trims to nothing must also drop the separating space, giving "Quit" and not
    // "Quit ".
    ws::NativeItem quit{NativeItemKind::quit, {}, {}};
    for (const Case& c : cases) {
        ws::NativeItemLook look = ws::look_of(quit, c.app_name);
        EXPECT_EQ(look.title, c.title) << "app name \"" << c.app_name << '"';
        EXPECT_EQ(look.key, "q");
    }
}

TEST(Menu, equality_sees_order_titles_and_enabled_flags) {
    auto edit = [](NativeItemKind first, NativeItemKind second) {
        ws::Menu menu;
        menu.append_native({first, {}, {}}).append_native({second, {}, {}});
        return menu;
    };
    auto bar = [&](std::string title, bool enabled, ws::Menu items) {
        ws::Menu menu;
        menu.append_submenu(std::move(title), std::move(items), enabled);
        return menu;
    };
    // Each inequality below changes one thing against this reference: item order, title, enabled
    // flag, or the presence of any entry.
    const ws::Menu reference = bar("Правка", true, edit(NativeItemKind::copy, NativeItemKind::cut));

    EXPECT_EQ(reference, bar("Правка", true, edit(NativeItemKind::copy, NativeItemKind::cut)));
    EXPECT_NE(reference, bar("Правка", true, edit(NativeItemKind::cut, NativeItemKind::copy)));
    EXPECT_NE(reference, bar("Edit", true, edit(NativeItemKind::copy, NativeItemKind::cut)));
    EXPECT_NE(reference, bar("Правка", false, edit(NativeItemKind::copy, NativeItemKind::cut)));
    EXPECT_NE(reference, ws::Menu{});
}

} // namespace
