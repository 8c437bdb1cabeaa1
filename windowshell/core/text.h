// Small text helpers for protocol text: header names, schemes, file extensions. They work on
// ASCII only, as those texts are defined, and leave every other byte as it is.
#pragma once

#include <string>
#include <string_view>

namespace ws::core {

// Inline: it runs once for every byte of the texts it folds.
inline char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string ascii_lower(std::string_view text);
bool equals_ignoring_case(std::string_view a, std::string_view b);
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix);
// The text without the spaces, tabs, carriage returns and line feeds at either end.
std::string_view trim(std::string_view text);

} // namespace ws::core
