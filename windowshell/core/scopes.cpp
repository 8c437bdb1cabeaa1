#include "windowshell/scopes.h"

#include "core/url.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdint>
#include <optional>

namespace ws {
namespace {

// ---- Wildcard patterns ----------------------------------------------------------------

// Pattern and text are read by code point, so that `?` and a class stand for one letter of any
// script. A byte that does not start a valid UTF-8 sequence is read on its own as a value no
// code point has: it still counts as one character for `?` and `*`, but equals nothing else.
struct CodePoint {
    std::uint32_t value;
    std::size_t length;
};

constexpr std::uint32_t stray_byte_base = 0x110000;

CodePoint decode(std::string_view text, std::size_t pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    const CodePoint stray{stray_byte_base + lead, 1};
    if (lead < 0x80)
        return {lead, 1};

    std::size_t length;
    std::uint32_t value;
    std::uint32_t minimum;
    if ((lead & 0xe0) == 0xc0) {
        length = 2, value = lead & 0x1f, minimum = 0x80;
    } else if ((lead & 0xf0) == 0xe0) {
        length = 3, value = lead & 0x0f, minimum = 0x800;
    } else if ((lead & 0xf8) == 0xf0) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        return stray;
    }
    if (pos + length > text.size())
        return stray;
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = byte(pos + i);
        if ((next & 0xc0) != 0x80)
            return stray;
        value = (value << 6) | (next & 0x3f);
    }
    if (value < minimum || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff))
        return stray;
    return {value, length};
}

enum class TokenKind { literal, any_one, any_run, char_class };

// One element of a wildcard pattern. A class keeps the span of its items, between the
// negation mark and the closing bracket, and is read again each time a character is tested.
struct Token {
    TokenKind kind;
    std::uint32_t literal = 0;
    std::size_t class_begin = 0;
    std::size_t class_end = 0;
    bool negated = false;
    std::size_t next = 0; // where the following token starts
};

// Reads one class item (a character or an escaped one) at `pos`, which lies before the
// closing bracket; nullopt when a backslash ends the pattern.
std::optional<CodePoint> class_char(std::string_view pattern, std::size_t pos) {
    if (pattern[pos] == '\\') {
        if (pos + 1 >= pattern.size())
            return std::nullopt;
        const CodePoint escaped = decode(pattern, pos + 1);
        return CodePoint{escaped.value, escaped.length + 1};
    }
    return decode(pattern, pos);
}

Result<Token> read_token(std::string_view pattern, std::size_t pos) {
    Token token{};
    const char c = pattern[pos];
    if (c == '*') {
        token.kind = TokenKind::any_run;
        token.next = pos + 1;
        return token;
    }
    if (c == '?') {
        token.kind = TokenKind::any_one;
        token.next = pos + 1;
        return token;
    }
    if (c == '\\') {
        if (pos + 1 >= pattern.size())
            return error("the pattern ends with a lone backslash");
        const CodePoint escaped = decode(pattern, pos + 1);
        token.kind = TokenKind::literal;
        token.literal = escaped.value;
        token.next = pos + 1 + escaped.length;
        return token;
    }
    if (c == '[') {
        std::size_t i = pos + 1;
        if (i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^')) {
            token.negated = true;
            ++i;
        }
        token.class_begin = i;
        // A `]` right after the opening (or the negation) is a member, as in the shell.
        bool first = true;
        while (i < pattern.size() && (first || pattern[i] != ']')) {
            const auto item = class_char(pattern, i);
            if (!item)
                return error("the pattern ends with a lone backslash");
            i += item->length;
            first = false;
        }
        if (i >= pattern.size())
            return error("a character class is not closed with `]`");
        token.kind = TokenKind::char_class;
        token.class_end = i;
        token.next = i + 1;
        return token;
    }
    const CodePoint literal = decode(pattern, pos);
    token.kind = TokenKind::literal;
    token.literal = literal.value;
    token.next = pos + literal.length;
    return token;
}

bool class_contains(std::string_view pattern, const Token& token, std::uint32_t value) {
    bool found = false;
    std::size_t i = token.class_begin;
    while (i < token.class_end && !found) {
        const CodePoint low = *class_char(pattern, i);
        i += low.length;
        // `a-z` is a range; a `-` first or last in the class stands for itself.
        if (i + 1 < token.class_end && pattern[i] == '-') {
            const CodePoint high = *class_char(pattern, i + 1);
            i += 1 + high.length;
            found = low.value <= value && value <= high.value;
        } else {
            found = low.value == value;
        }
    }
    return found != token.negated;
}

bool token_matches(std::string_view pattern, const Token& token, std::uint32_t value) {
    switch (token.kind) {
    case TokenKind::literal:
        return token.literal == value;
    case TokenKind::any_one:
        return true;
    case TokenKind::char_class:
        return class_contains(pattern, token, value);
    case TokenKind::any_run:
        return false;
    }
    return false;
}

// ---- Regular expressions --------------------------------------------------------------

struct MatchDataDeleter {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

} // namespace

Result<GlobPattern> GlobPattern::parse(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        auto token = read_token(text, pos);
        if (!token)
            return error("invalid wildcard pattern `" + std::string(text) +
                         "`: " + token.message());
        pos = token->next;
    }
    return GlobPattern(std::string(text));
}

bool GlobPattern::matches(std::string_view text) const {
    // Every token but `*` takes exactly one character, so it is enough to remember the last
    // `*` seen and, on a mismatch, let it take one more character. That bounds the work by
    // pattern length times text length however many stars the pattern has.
    const std::string_view pattern = m_source;
    std::size_t p = 0;
    std::size_t t = 0;
    std::optional<std::size_t> star_resume; // pattern position after the last `*`
    std::size_t star_text = 0;              // text position that `*` has reached

    while (t < text.size()) {
        const CodePoint ch = decode(text, t);
        if (p < pattern.size()) {
            auto token = read_token(pattern, p);
            if (!token)
                return false; // parse() refuses such patterns; never match one
            if (token->kind == TokenKind::any_run) {
                star_resume = token->next;
                star_text = t;
                p = token->next;
                continue;
            }
            if (token_matches(pattern, *token, ch.value)) {
                p = token->next;
                t += ch.length;
                continue;
            }
        }
        if (!star_resume)
            return false;
        star_text += decode(text, star_text).length;
        t = star_text;
        p = *star_resume;
    }
    while (p < pattern.size()) {
        auto token = read_token(pattern, p);
        if (!token || token->kind != TokenKind::any_run)
            return false;
        p = token->next;
    }
    return true;
}

struct LinkPattern::Code {
    pcre2_code* code = nullptr;
    explicit Code(pcre2_code* compiled) : code(compiled) {}
    ~Code() { pcre2_code_free(code); }
    Code(const Code&) = delete;
    Code& operator=(const Code&) = delete;
};

Result<LinkPattern> LinkPattern::compile(std::string_view pattern) {
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    pcre2_code* compiled =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                      PCRE2_UTF | PCRE2_UCP, &error_code, &error_offset, nullptr);
    if (compiled == nullptr) {
        PCRE2_UCHAR buffer[256];
        const int length = pcre2_get_error_message(error_code, buffer, sizeof buffer);
        const std::string reason = length > 0
                                       ? std::string(reinterpret_cast<const char*>(buffer), length)
                                       : "unknown error " + std::to_string(error_code);
        return error("invalid link pattern `" + std::string(pattern) + "` at offset " +
                     std::to_string(error_offset) + ": " + reason);
    }
    return LinkPattern(std::string(pattern), std::make_shared<const Code>(compiled));
}

bool LinkPattern::matches(std::string_view text) const {
    if (!m_code)
        return false;
    // Match data per call: the compiled code is shared between threads, the scratch is not.
    std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(
        pcre2_match_data_create_from_pattern(m_code->code, nullptr));
    if (!data)
        return false;
    // PCRE2 checks the subject's UTF-8 first; text that is not UTF-8 fails with an error
    // code, which is as much a refusal as no match.
    const int rc = pcre2_match(m_code->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                               0, PCRE2_ANCHORED, data.get(), nullptr);
    return rc >= 0;
}

Result<std::string> check_http_address(const HttpScope& scope, std::string_view address) {
    const std::string refusal = "url not allowed on the configured scope: ";
    const auto parsed = core::parse_url(address);
    if (!parsed)
        return error(refusal + std::string(address));
    for (const auto& pattern : scope.allowed)
        if (pattern.matches(parsed->normalized))
            return parsed->normalized;
    return error(refusal + parsed->normalized);
}

namespace {

// A `..` step could carry a path that matches an allowed pattern into a denied folder
// (`/allowed/../denied/file`), and without the file system the patterns cannot tell.
bool has_parent_step(std::string_view path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        if (path.substr(start, end - start) == "..")
            return true;
        start = end + 1;
    }
    return false;
}

} // namespace

bool file_allowed(const FileScope& scope, std::string_view path) {
    if (has_parent_step(path))
        return false;
    for (const auto& pattern : scope.deny)
        if (pattern.matches(path))
            return false;
    for (const auto& pattern : scope.allow)
        if (pattern.matches(path))
            return true;
    return false;
}

} // namespace ws
