/*
 * Comparisons fold byte by byte without building lowered copies, and trim returns a view into the
 * caller's text, which must outlive it.
 */
#include "core/text.h"

namespace ws::core {

std::string ascii_lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        c = ascii_lower(c);
    return lower;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    // With equal sizes, a prefix match covers both texts whole.
    return a.size() == b.size() && starts_with_ignoring_case(a, b);
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    // Keeps text[i] below in range; an empty prefix matches any text.
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (ascii_lower(text[i]) != ascii_lower(prefix[i]))
            return false;
    }
    return true;
}

std::string_view trim(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    // An all-blank text is already empty here, so back() must not be reached.
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

} // namespace ws::core
