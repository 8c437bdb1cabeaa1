// The application menu as a user meets it: the bar on each window, its menus, the About dialog,
// Quit, and the editing keys acting on the page.
#include "support/accessibility.h"
#include "support/client_test.h"
#include "support/desktop_clipboard.h"
#include "support/page_scripts.h"
#include "support/x_input.h"

#include <algorithm>
#include <sstream>
#include <iostream>

namespace e2e {
namespace {

// A player page that reports ready. The controller reloads the page once more after the check
// that found it ready, and checks no more after that, so only the document loaded after the
// one check stays; that one alone runs `script`, once its body is parsed.
std::string ready_player(const std::string& script) {
    return R"JS(
const afterCheck = sessionStorage.getItem('checked') === '1';
window.RitlenPlayer = {isInitialized: () => { sessionStorage.setItem('checked', '1'); return true; }};
if (afterCheck)
  addEventListener('DOMContentLoaded', () => {
)JS" + script +
           "\n});\n";
}

// The menu bar as built: two menus, each item with its title and its Control-key accelerator.
struct ExpectedItem {
    const char* title;
    const char* shortcut;
};
struct ExpectedMenu {
    const char* title;
    std::vector<ExpectedItem> items;
};
const std::vector<ExpectedMenu>& expected_menus() {
    static const std::vector<ExpectedMenu> menus = {
        {"Ритмолента", {{"About Ритмолента", ""}, {"Quit Ритмолента", "<Primary>q"}}},
        {"Правка",
         {{"Copy", "<Primary>c"},
          {"Cut", "<Primary>x"},
          {"Paste", "<Primary>v"},
          {"Select All", "<Primary>a"}}},
    };
    return menus;
}

class Menu : public ClientTest {
protected:
    // Reads the client's accessible windows until `done` holds for them; nothing at the
    // deadline. Each reading takes a round trip over the accessibility bus, which paces the loop.
    std::optional<std::vector<AccessibleNode>>
    wait_for_accessible(const std::function<bool(const std::vector<AccessibleNode>&)>& done) {
        auto until = std::chrono::steady_clock::now() + generous_deadline;
        while (std::chrono::steady_clock::now() < until) {
            auto windows = accessible_windows(m_env, m_client->pid());
            if (!windows) {
                ADD_FAILURE() << windows.message();
                return std::nullopt;
            }
            if (done(windows.value()))
                return std::move(windows).value();
        }
        return std::nullopt;
    }

    // The menu bar of the client window titled `title`, once the accessibility bus shows it.
    std::optional<AccessibleNode> accessible_menu_bar(const std::string& title) {
        auto windows = wait_for_accessible([&](const std::vector<AccessibleNode>& all) {
            const AccessibleNode* window = accessible_window(all, title);
            return window && window->find("menu bar") && window->find("menu bar")->showing;
        });
        if (!windows)
            return std::nullopt;
        return *accessible_window(*windows, title)->find("menu bar");
    }

    // Checks the bar of `window`, whose page is `page_height` pixels tall: it is the strip of
    // the X window above the page, and holds exactly the two menus in order. Returns the bar.
    std::optional<AccessibleNode> expect_menu_bar(const WindowState& window, int page_height) {
        auto found = accessible_menu_bar(window.title);
        EXPECT_TRUE(found) << "no menu bar on the accessibility bus for \"" << window.title << '"';
        if (!found)
            return std::nullopt;
        const AccessibleNode& bar = *found;

        int bar_height = window.size.height - page_height;
        EXPECT_GT(bar_height, 0) << "the X window is no taller than its page";
        EXPECT_TRUE(bar.extents) << "the menu bar has no place on screen";
        if (bar.extents) {
            EXPECT_EQ(bar.extents->x, window.x) << *bar.extents;
            EXPECT_EQ(bar.extents->width, window.size.width) << *bar.extents;
            // On Wayland the title bar the toolkit draws comes above it.
            EXPECT_EQ(bar.extents->y + bar.extents->height, window.y + bar_height)
                << "not right above the page: " << *bar.extents;
            if (!wayland_run()) {
                EXPECT_EQ(bar.extents->y, window.y) << "not at the top: " << *bar.extents;
            }
        }

        const auto& menus = expected_menus();
        EXPECT_EQ(bar.children.size(), menus.size()) << "the bar holds other entries too";
        for (size_t m = 0; m < std::min(menus.size(), bar.children.size()); ++m) {
            const AccessibleNode& menu = bar.children[m];
            SCOPED_TRACE(menus[m].title);
            EXPECT_EQ(menu.role, "menu");
            EXPECT_EQ(menu.name, menus[m].title);
            std::vector<std::pair<std::string, std::string>> seen, wanted;
            for (const AccessibleNode& item : menu.children)
                seen.emplace_back(item.role + ": " + item.name, item.shortcut);
            for (const ExpectedItem& item : menus[m].items)
                wanted.emplace_back(std::string("menu item: ") + item.title, item.shortcut);
            EXPECT_EQ(seen, wanted);
        }
        return found;
    }

    struct OpenedMenu {
        ScreenRect heading; // the menu's title in the bar
        WindowState popup;
        std::vector<AccessibleNode> items;
    };

    // Clicks the title of menu `index` in the bar of the window titled `title` and waits until
    // its popup is up and painted: a mapped override-redirect window of the client that holds
    // every item of that menu on screen.
    std::optional<OpenedMenu> open_menu(const std::string& title, size_t index) {
        auto bar = accessible_menu_bar(title);
        if (!bar || bar->children.size() <= index || !bar->children[index].extents) {
            ADD_FAILURE() << "no menu " << index << " with a place in the bar of " << title;
            return std::nullopt;
        }
        const ScreenRect heading = *bar->children[index].extents;
        ws::Status clicked = click(*m_x, heading.centre_x(), heading.centre_y());
        if (!clicked) {
            ADD_FAILURE() << clicked.message();
            return std::nullopt;
        }

        std::optional<OpenedMenu> opened;
        std::ostringstream last_seen;
        wait_for_accessible([&](const std::vector<AccessibleNode>& all) {
            const AccessibleNode* window = accessible_window(all, title);
            const AccessibleNode* now = window ? window->find("menu bar") : nullptr;
            if (!now || now->children.size() <= index)
                return false;
            const std::vector<AccessibleNode>& items = now->children[index].children;
            if (items.empty())
                return false;
            last_seen.str("");
            for (const AccessibleNode& item : items)
                last_seen << "\n  item \"" << item.name << "\" "
                          << (item.showing ? "showing " : "not showing ")
                          << (item.extents ? *item.extents : ScreenRect{});
            for (const WindowState& popup : client_popup_states()) {
                last_seen << "\n  popup " << popup.area();
                const ScreenRect box = popup.area();
                // On Wayland a popup's items have places within a surface of the toolkit's own
                // reckoning, which the compositor does not tell: there they need only show.
                bool holds_all = true;
                for (const AccessibleNode& item : items)
                    holds_all = holds_all && item.showing && item.extents &&
                                (wayland_run() || box.contains(*item.extents));
                auto colours = colour_count(*m_x, box);
                // A popup that is mapped but not yet drawn is one flat colour.
                if (holds_all && colours && colours.value() > 2) {
                    opened = OpenedMenu{heading, popup, items};
                    return true;
                }
            }
            return false;
        });
        EXPECT_TRUE(opened) << "clicking menu " << index << " of " << title
                            << " showed no popup holding its items; last seen:" << last_seen.str();
        return opened;
    }

    // Closes an open menu with Escape and waits until its popup is gone.
    void close_menu() {
        ws::Status typed = press_key(*m_x, "Escape");
        ASSERT_TRUE(typed) << typed.message();
        EXPECT_TRUE(wait_until([&] { return client_popup_states().empty(); }))
            << "the menu stayed open after Escape";
    }

    // Opens each menu of the window in turn and checks that its popup lists the items one
    // below the other, in order, and that a screenshot shows it.
    void expect_menus_open(const WindowState& window) {
        const auto& menus = expected_menus();
        for (size_t m = 0; m < menus.size(); ++m) {
            SCOPED_TRACE(menus[m].title);
            auto opened = open_menu(window.title, m);
            if (!opened)
                return;
            std::cout << "screenshot: "
                      << screenshot("-" + window_tag(window) + "-menu-" + std::to_string(m + 1))
                      << '\n';
            ASSERT_EQ(opened->items.size(), menus[m].items.size());
            for (size_t i = 0; i < opened->items.size(); ++i) {
                const AccessibleNode& item = opened->items[i];
                EXPECT_EQ(item.name, menus[m].items[i].title);
                if (i > 0) {
                    const ScreenRect& above = *opened->items[i - 1].extents;
                    EXPECT_GE(item.extents->y, above.y + above.height)
                        << item.name << " is not below " << opened->items[i - 1].name;
                    EXPECT_EQ(item.extents->x, above.x) << item.name;
                }
            }
            // The popup drops from its title, over the page rather than over the bar. On Wayland
            // the part the compositor knows as the popup's own takes in the menu's frame,
            // which overlaps the title's lower edge.
            const int below = wayland_run() ? opened->heading.centre_y()
                                            : opened->heading.y + opened->heading.height;
            EXPECT_GE(opened->popup.y, below)
                << "the popup does not hang below its title " << opened->heading;
            close_menu();
        }
    }

    std::string window_tag(const WindowState& window) {
        return window.title == product_name ? "loader" : "player";
    }
};

TEST_F(Menu, loader_window_has_both_menus_in_a_bar_above_its_page) {
    RITMO_SKIP_ON_GTK4("GTK 4.8 gives its widgets no place on screen over the accessibility bus "
                       "(\"Screen coordinates not supported\")");
    // A player that never becomes ready keeps the loader in front; it has the loader report
    // the size of its page. The player window exists by then (its page sent the script), so
    // the bar is also the one left after the player window was created.
    serve_player(run_in_loader(R"JS(
report({kind: 'loader-page', width: innerWidth, height: innerHeight});
)JS"));
    start_client();

    auto loader = wait_for_shown_loader();
    ASSERT_TRUE(loader) << "the loader window was not shown";
    auto page = wait_for_kind("loader-page");
    ASSERT_TRUE(page) << "the loader page did not report its size";
    EXPECT_EQ(page->body.value("width", 0), loader->size.width) << page->body;

    ASSERT_TRUE(expect_menu_bar(*loader, page->body.value("height", 0)));
    expect_menus_open(*loader);
}

TEST_F(Menu, player_window_has_the_same_menus_in_a_bar_above_its_page) {
    RITMO_SKIP_ON_GTK4("GTK 4.8 gives its widgets no place on screen over the accessibility bus "
                       "(\"Screen coordinates not supported\")");
    serve_player(ready_player(R"JS(
report({kind: 'player-page', width: innerWidth, height: innerHeight});
)JS"));
    start_client();

    auto player = wait_for_shown_player();
    ASSERT_TRUE(player) << "the player window was not shown";
    auto page = wait_for_kind("player-page");
    ASSERT_TRUE(page) << "the player page did not report its size";
    EXPECT_EQ(page->body.value("width", 0), player->size.width) << page->body;

    ASSERT_TRUE(expect_menu_bar(*player, page->body.value("height", 0)));
    expect_menus_open(*player);
}

TEST_F(Menu, about_opens_the_about_dialog_of_the_application) {
    RITMO_SKIP_ON_GTK4("GTK 4.8 gives its widgets no place on screen over the accessibility bus "
                       "(\"Screen coordinates not supported\")");
    serve_player("");
    start_client();
    auto loader = wait_for_shown_loader();
    ASSERT_TRUE(loader) << "the loader window was not shown";

    // About is the first item of the first menu; the keyboard picks it as a user would.
    ASSERT_TRUE(open_menu(loader->title, 0));
    for (const char* key : {"Down", "Return"}) {
        ws::Status typed = press_key(*m_x, key);
        ASSERT_TRUE(typed) << typed.message();
    }

    const std::string title = "About " + product_name;
    auto dialog =
        wait_for_window([&](const WindowState& w) { return w.title == title && w.mapped; });
    ASSERT_TRUE(dialog) << "no window titled \"" << title << "\" appeared";
    EXPECT_TRUE(client_popup_states().empty()) << "the menu stayed open";

    // The dialog names the application and its version, as the application knows them.
    auto windows = wait_for_accessible([&](const std::vector<AccessibleNode>& all) {
        const AccessibleNode* about = accessible_window(all, title);
        return about && !about->find_all("label").empty() && about->find("label")->showing;
    });
    ASSERT_TRUE(windows) << "the dialog is not on the accessibility bus";
    std::vector<std::string> shown;
    for (const AccessibleNode* label : accessible_window(*windows, title)->find_all("label"))
        if (label->showing)
            shown.push_back(label->name);
    EXPECT_NE(std::find(shown.begin(), shown.end(), product_name), shown.end())
        << ::testing::PrintToString(shown);
    EXPECT_NE(std::find(shown.begin(), shown.end(), "2.0.4"), shown.end())
        << ::testing::PrintToString(shown);
    std::cout << "screenshot: " << screenshot("-about") << '\n';

    EXPECT_TRUE(m_client->running()) << "the client ended";
}

TEST_F(Menu, control_q_while_loading_ends_the_process_without_asking_any_page) {
    // Every page listens for what would ask it first. The player page is reloaded by each of
    // the controller's checks, which come as a probe followed by the reload, so an unload
    // after a probe is the controller's own and not counted.
    //
    // In the loader, the controller's own handler for a close request ends the process at
    // once, before any report could leave. The native object the page script hears events
    // through takes one listener per document, so a listener set there afterwards takes every
    // event from the controller: a client that asked the loader would then be left running,
    // and say so.
    serve_player(R"JS(
let probed = false;
window.RitlenPlayer = {isInitialized: () => { probed = true; return false; }};
addEventListener('beforeunload', () => {
  if (!probed)
    report({kind: 'asked', page: 'player', by: 'beforeunload'});
});
nativeBridge.window.current().onCloseRequested((request) => {
  request.preventDefault();
  report({kind: 'asked', page: 'player', by: 'close-requested'});
}).then(() => report({kind: 'listening', page: 'player'}),
        (e) => report({kind: 'listen-failed', page: 'player', message: String(e)}));
)JS" + run_in_loader(R"JS(
if (!window.askWatch) {
  window.askWatch = true;
  addEventListener('beforeunload', () => report({kind: 'asked', page: 'loader', by: 'beforeunload'}));
  window.__wsNative.listen((text) => {
    let message = null;
    try { message = JSON.parse(text); } catch (error) {}
    if (message && message.event === 'window:close-requested')
      report({kind: 'asked', page: 'loader', by: 'close-requested'});
  });
}
report({kind: 'listening', page: 'loader'});
)JS"));
    start_client();

    auto loader = wait_for_shown_loader();
    ASSERT_TRUE(loader) << "the loader window was not shown";
    for (const char* page : {"player", "loader"}) {
        auto listening = wait_for_kind(
            "listening", [&](const Report& r) { return r.body.value("page", "") == page; });
        ASSERT_TRUE(listening) << "the " << page << " page is not listening";
    }

    ws::Status activated = activate_window(*m_x, loader->id);
    ASSERT_TRUE(activated) << activated.message();
    ws::Status pressed = press_key(*m_x, "q", {"Control_L"});
    ASSERT_TRUE(pressed) << pressed.message();
    auto status = m_client->wait_for_exit(generous_deadline);
    ASSERT_TRUE(status) << "the client still runs after Control+Q";
    EXPECT_TRUE(status->exited_with(0)) << status->describe();

    for (const Report& r : m_server->reports()) {
        EXPECT_NE(report_kind(r), "asked") << r.body;
        EXPECT_NE(report_kind(r), "listen-failed") << r.body;
        EXPECT_NE(report_kind(r), "page-error") << r.body;
    }
}

// The edit items on the player page: Copy takes the page's selection to the desktop's
// clipboard, Paste puts the clipboard into the focused field, Cut takes the field's selection.
class MenuClipboard : public Menu {
protected:
    // Waits until the clipboard holds `expected`, give or take white space at its ends.
    ::testing::AssertionResult clipboard_becomes(const std::string& expected) {
        auto last = wait_for_desktop_clipboard(
            client_environment(m_env),
            [&](const std::string& text) { return trimmed(text) == expected; }, generous_deadline);
        if (last && trimmed(*last) == expected)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "the clipboard holds " << (last ? '"' + *last + '"' : "nothing") << ", not \""
               << expected << '"';
    }

    // Puts `text` on the clipboard from another program, which holds it until the test ends or
    // someone else takes the clipboard.
    void hold_clipboard(const std::string& text) {
        auto holder = offer_desktop_clipboard(client_environment(m_env), text);
        ASSERT_TRUE(holder) << holder.message();
        m_clipboard_holder = std::move(holder).value();
    }

    // Types Control and `key` into the player window, focusing it first as a click would.
    void control(const WindowState& player, const char* key) {
        ws::Status activated = activate_window(*m_x, player.id);
        ASSERT_TRUE(activated) << activated.message();
        ws::Status pressed = press_key(*m_x, key, {"Control_L"});
        ASSERT_TRUE(pressed) << pressed.message();
    }

    static std::string trimmed(const std::string& text) {
        size_t begin = text.find_first_not_of(" \t\r\n");
        size_t end = text.find_last_not_of(" \t\r\n");
        return begin == std::string::npos ? "" : text.substr(begin, end - begin + 1);
    }

    std::unique_ptr<ClientProcess> m_clipboard_holder;
};

TEST_F(MenuClipboard, copy_paste_and_cut_act_on_the_focused_page) {
    RITMO_SKIP_ON_WAYLAND(no_desktop_clipboard_on_wayland);
    // The page holds one line of text and an empty field. After a copy it focuses the field
    // itself; a paste into it is changed at once, so that a later cut can only put the
    // changed text on the clipboard.
    serve_player(ready_player(R"JS(
document.body.innerHTML = '<p id="line">Ритм-клип 42</p><input id="field">';
const field = document.getElementById('field');
document.addEventListener('copy', () => setTimeout(() => {
  field.focus();
  report({kind: 'copied', focused: document.activeElement === field});
}));
field.addEventListener('input', (e) => {
  report({kind: e.inputType, value: field.value});
  if (e.inputType === 'insertFromPaste')
    field.value = field.value.toUpperCase();
});
report({kind: 'player-page'});
)JS"));
    start_client();

    auto player = wait_for_shown_player();
    ASSERT_TRUE(player) << "the player window was not shown";
    ASSERT_TRUE(wait_for_kind("player-page")) << "the player page did not come up";

    control(*player, "a");
    control(*player, "c");
    auto copied = wait_for_kind("copied");
    ASSERT_TRUE(copied) << "the page saw no copy";
    EXPECT_TRUE(clipboard_becomes("Ритм-клип 42"));
    ASSERT_EQ(copied->body.value("focused", false), true) << "the field took no focus";

    hold_clipboard("вставка-77");
    control(*player, "v");
    auto pasted = wait_for_kind("insertFromPaste");
    ASSERT_TRUE(pasted) << "nothing was pasted into the field";
    EXPECT_EQ(pasted->body.value("value", ""), "вставка-77");

    control(*player, "a");
    control(*player, "x");
    auto cut = wait_for_kind("deleteByCut");
    ASSERT_TRUE(cut) << "nothing was cut from the field";
    EXPECT_EQ(cut->body.value("value", "?"), "");
    EXPECT_TRUE(clipboard_becomes("ВСТАВКА-77"));
}

} // namespace
} // namespace e2e
