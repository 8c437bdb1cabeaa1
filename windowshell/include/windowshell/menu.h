// The application menu as data: submenus and the toolkit's standard items, in order.
#pragma once

#include <string>
#include <variant>
#include <vector>

namespace ws {

enum class NativeItemKind { about, quit, copy, cut, paste, select_all };

// What the standard About dialog shows beyond the bundle's own data; empty fields are
// taken from the application identity.
struct AboutDetails {
    std::string version;
    std::string authors;
    std::string comments;
    std::string copyright;
    std::string license;
    std::string website;
    bool operator==(const AboutDetails&) const = default;
};

struct NativeItem {
    NativeItemKind kind;
    std::string about_name; // only for the About item
    AboutDetails about;     // only for the About item
    bool operator==(const NativeItem&) const = default;
};

struct MenuEntry;

class Menu {
public:
    Menu& append_native(NativeItem item);
    Menu& append_submenu(std::string title, Menu menu, bool enabled);
    const std::vector<MenuEntry>& entries() const { return m_entries; }
    bool empty() const { return m_entries.empty(); }
    bool operator==(const Menu&) const;

private:
    std::vector<MenuEntry> m_entries;
};

struct Submenu {
    std::string title;
    bool enabled = true;
    Menu menu;
    bool operator==(const Submenu&) const = default;
};

struct MenuEntry {
    std::variant<Submenu, NativeItem> item;
    bool operator==(const MenuEntry&) const = default;
};

// How a standard item looks in the toolkit: its title and its key equivalent with the
// platform's primary modifier (Control on Linux, Command on macOS). An empty key means none.
struct NativeItemLook {
    std::string title;
    std::string key;
};
// `app_name` is the running application's name as the system reports it.
NativeItemLook look_of(const NativeItem& item, std::string_view app_name);

} // namespace ws
