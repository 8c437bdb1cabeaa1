// Semantic versions as semver.org 2.0.0 writes them.
#include "windowshell/semver.h"

#include <limits>
#include <optional>

namespace ws {

namespace {

// Compares character ranges directly, so the result does not depend on the locale, and a byte
// above 0x7f fails whether `char` is signed or not.
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_identifier_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// True for empty text as well, so both callers refuse an empty string before they ask.
bool all_digits(std::string_view text) {
    for (char c : text) {
        if (!is_digit(c))
            return false;
    }
    return true;
}

Error invalid(std::string_view text, const std::string& reason) {
    return error("invalid semantic version \"" + std::string(text) + "\": " + reason);
}

// One of major, minor and patch: digits only, no leading zero, and small enough for 64 bits.
// Returns the failure reason through `reason` so the caller can name the part.
std::optional<std::uint64_t> parse_number(std::string_view digits, std::string& reason) {
    // Emptiness has to be tested first: `all_digits` accepts empty text, and "1..3" would
    // otherwise give a minor version of 0.
    if (digits.empty()) {
        reason = "is empty";
        return std::nullopt;
    }
    if (!all_digits(digits)) {
        reason = "is not a number";
        return std::nullopt;
    }
    // A single "0" passes, while "01" and "00" are refused.
    if (digits.size() > 1 && digits.front() == '0') {
        reason = "has a leading zero";
        return std::nullopt;
    }
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t value = 0;
    for (char c : digits) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, because unsigned arithmetic would wrap silently. With value
        // 1844674407370955161, a next digit 5 gives the limit 1844674407370955161 and passes,
        // reaching exactly the 64-bit maximum; a 6 lowers the limit to 1844674407370955160 and is
        // refused.
        if (value > (max - digit) / 10) {
            reason = "is too large";
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

enum class IdentifierRule { pre_release, build };

// Checks a dot-separated list of identifiers; gives the reason it is not valid, or nothing.
std::optional<std::string> check_identifiers(std::string_view list, IdentifierRule rule) {
    const char* what = rule == IdentifierRule::pre_release ? "pre-release" : "build metadata";
    std::size_t start = 0;
    for (;;) {
        // After a trailing dot, as in "alpha.", `start` equals the list's size; `find` then gives
        // npos and `substr` an empty view, so the loop ends with the empty identifier error.
        const std::size_t dot = list.find('.', start);
        const std::string_view id = list.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (id.empty())
            return std::string(what) + " has an empty identifier";
        for (char c : id) {
            if (!is_identifier_char(c))
                return std::string(what) + " identifier \"" + std::string(id) +
                       "\" holds a character other than letters, digits and hyphens";
        }
        // Only wholly numeric pre-release identifiers are held to this: "01" fails, but "0" and
        // "01a" pass, and so does "001" in build metadata.
        if (rule == IdentifierRule::pre_release && id.size() > 1 && id.front() == '0' &&
            all_digits(id))
            return "numeric pre-release identifier \"" + std::string(id) + "\" has a leading zero";
        if (dot == std::string_view::npos)
            return std::nullopt;
        start = dot + 1;
    }
}

} // namespace

// Puts back the `-` and `+` that `parse_semver` strips, so a parsed version gives its original
// text again. The fields are not checked here.
std::string SemVer::to_string() const {
    std::string out =
        std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre_release.empty())
        out += "-" + pre_release;
    if (!build.empty())
        out += "+" + build;
    return out;
}

Result<SemVer> parse_semver(std::string_view text) {
    if (text.empty())
        return invalid(text, "the text is empty");

    // Build metadata starts at the first `+`; the pre-release part at the first `-` before
    // it, since the numeric core cannot hold a hyphen but the pre-release part can.
    std::string_view rest = text;
    // Optional, so that "1.2.3" (no build part) differs from "1.2.3+" (an empty one, refused by
    // `check_identifiers`). For "1.0.0-a-b+c-d" the build is "c-d" and the pre-release "a-b".
    std::optional<std::string_view> build;
    if (const std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
        build = rest.substr(plus + 1);
        rest = rest.substr(0, plus);
    }
    std::optional<std::string_view> pre_release;
    if (const std::size_t hyphen = rest.find('-'); hyphen != std::string_view::npos) {
        pre_release = rest.substr(hyphen + 1);
        rest = rest.substr(0, hyphen);
    }

    SemVer version;
    static constexpr const char* part_names[] = {"major", "minor", "patch"};
    std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
    for (int i = 0; i < 3; ++i) {
        const std::size_t dot = rest.find('.');
        if (i < 2 && dot == std::string_view::npos)
            return invalid(text, "expected major.minor.patch");
        const std::string_view digits = i < 2 ? rest.substr(0, dot) : rest;
        if (i == 2 && digits.find('.') != std::string_view::npos)
            return invalid(text, "expected major.minor.patch");
        std::string reason;
        const auto value = parse_number(digits, reason);
        if (!value)
            return invalid(text, std::string("the ") + part_names[i] + " version " + reason);
        *parts[i] = *value;
        if (i < 2)
            rest = rest.substr(dot + 1);
    }

    if (pre_release) {
        if (auto reason = check_identifiers(*pre_release, IdentifierRule::pre_release))
            return invalid(text, *reason);
        // Copied into an owned string, since the view points into the caller's text.
        version.pre_release = std::string(*pre_release);
    }
    if (build) {
        if (auto reason = check_identifiers(*build, IdentifierRule::build))
            return invalid(text, *reason);
        version.build = std::string(*build);
    }
    return version;
}

} // namespace ws
