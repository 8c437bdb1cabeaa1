// The link-opening check over arbitrary bytes, against the client's compiled pattern.
#include "fuzz_check.h"
#include "start_record.h"

#include "windowshell/scopes.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

using ritmo::fuzz::fail;
using ritmo::fuzz::require;

constexpr std::string_view prefixes[] = {"mailto:", "tel:", "http://", "https://"};

const ws::LinkPattern& pattern() {
    static const ws::LinkPattern built = [] {
        auto record = ritmo::build_start_record();
        if (!record)
            fail("the start record builds", record.message());
        require(record->link_pattern.source() == ritmo::link_pattern,
                "the start record holds the link-opening pattern");
        return record->link_pattern;
    }();
    return built;
}

// Which bytes end a line for `.` depends on how PCRE2 was built; read it once.
int newline_convention() {
    static const int convention = [] {
        std::uint32_t value = 0;
        pcre2_config(PCRE2_CONFIG_NEWLINE, &value);
        return static_cast<int>(value);
    }();
    return convention;
}

// True when a line end starts at `pos`, for ASCII text.
bool line_end_at(std::string_view text, std::size_t pos) {
    const char c = text[pos];
    switch (newline_convention()) {
    case PCRE2_NEWLINE_CR:
        return c == '\r';
    case PCRE2_NEWLINE_CRLF:
        return c == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n';
    case PCRE2_NEWLINE_ANYCRLF:
        return c == '\r' || c == '\n';
    case PCRE2_NEWLINE_ANY:
        return c == '\n' || c == '\v' || c == '\f' || c == '\r';
    case PCRE2_NEWLINE_NUL:
        return c == '\0';
    default:
        return c == '\n';
    }
}

bool ascii_word(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool ascii_only(std::string_view text) {
    for (unsigned char c : text)
        if (c >= 0x80)
            return false;
    return true;
}

// For ASCII text the pattern is simple to state: a prefix, a word character, then one more
// character that does not start a line end (the word run can stop after its first character,
// and `.+` needs only one).
bool admitted_ascii(std::string_view text) {
    for (std::string_view prefix : prefixes) {
        if (!text.starts_with(prefix))
            continue;
        const std::size_t word = prefix.size();
        if (word + 1 < text.size() && ascii_word(text[word]) && !line_end_at(text, word + 1))
            return true;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)pattern();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const bool admitted = pattern().matches(text);

    if (admitted) {
        bool prefixed = false;
        for (std::string_view prefix : prefixes)
            prefixed = prefixed || text.starts_with(prefix);
        require(prefixed, "an admitted text starts with mailto:, tel:, http:// or https://", text);
    }
    if (ascii_only(text))
        require(admitted == admitted_ascii(text),
                admitted ? "an admitted ASCII text fits the pattern"
                         : "an ASCII text that fits the pattern is admitted",
                text);
    return 0;
}
