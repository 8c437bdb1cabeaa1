#include "windowshell/menu.h"

#include <array>
#include <cstdlib>
#include <string>
#include <string_view>

namespace ws {

Menu& Menu::append_native(NativeItem item) {
    m_entries.push_back(MenuEntry{std::move(item)});
    return *this;
}

Menu& Menu::append_submenu(std::string title, Menu menu, bool enabled) {
    m_entries.push_back(MenuEntry{Submenu{std::move(title), enabled, std::move(menu)}});
    return *this;
}

// Defined here rather than defaulted in the class: MenuEntry is still incomplete there.
bool Menu::operator==(const Menu& other) const {
    return m_entries == other.m_entries;
}

namespace {

// The characters with the Unicode White_Space property, UTF-8 encoded. The system may report
// an application name padded with any of them, not only with ASCII blanks.
constexpr std::array<std::string_view, 25> white_space = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

enum class End { front, back };

// Takes one white-space character off the given end; false when there is none.
bool strip_one(std::string_view& text, End end) {
    for (std::string_view space : white_space) {
        if (end == End::front && text.starts_with(space)) {
            text.remove_prefix(space.size());
            return true;
        }
        if (end == End::back && text.ends_with(space)) {
            text.remove_suffix(space.size());
            return true;
        }
    }
    return false;
}

std::string_view trimmed(std::string_view text) {
    while (strip_one(text, End::front)) {
    }
    while (strip_one(text, End::back)) {
    }
    return text;
}

} // namespace

NativeItemLook look_of(const NativeItem& item, std::string_view app_name) {
    switch (item.kind) {
    case NativeItemKind::about:
        return {"About " + item.about_name, ""};
    case NativeItemKind::quit: {
        std::string_view name = trimmed(app_name);
        if (name.empty())
            return {"Quit", "q"};
        return {"Quit " + std::string(name), "q"};
    }
    case NativeItemKind::copy:
        return {"Copy", "c"};
    case NativeItemKind::cut:
        return {"Cut", "x"};
    case NativeItemKind::paste:
        return {"Paste", "v"};
    case NativeItemKind::select_all:
        return {"Select All", "a"};
    }
    std::abort(); // a kind without a look is a programmer error
}

} // namespace ws
