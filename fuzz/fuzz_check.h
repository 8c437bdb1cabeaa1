// How a fuzz target reports a broken property: say what broke, then abort so libFuzzer keeps
// the input as a crash artifact.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace ritmo::fuzz {

// The text with control bytes and bytes above ASCII escaped, so the report stays on one line.
inline std::string printable(std::string_view text) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 0xf];
        }
    }
    return out;
}

[[noreturn]] inline void fail(const char* property, std::string_view detail = {}) {
    std::fprintf(stderr, "\nproperty broken: %s\n", property);
    if (!detail.empty())
        std::fprintf(stderr, "  %s\n", printable(detail).c_str());
    std::abort();
}

inline void require(bool holds, const char* property, std::string_view detail = {}) {
    if (!holds)
        fail(property, detail);
}

} // namespace ritmo::fuzz
