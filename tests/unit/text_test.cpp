/*
 * Checks that case folding changes ASCII letters alone and that trimming takes space, tab,
 * carriage return and line feed from the ends and leaves the inside as it is.
 */
#include "core/text.h"

#include <gtest/gtest.h>

namespace {

using namespace ws::core;

TEST(Text, CaseIsFoldedForAsciiLettersOnly) {
    EXPECT_EQ(ascii_lower("Content-TYPE: Ритм \xC3\x89"), "content-type: Ритм \xC3\x89");
    struct Case {
        std::string_view a, b;
        bool equal, prefix;
    };
    // The second text is the prefix looked for: an empty one fits any text, while `https` is
    // longer than `http` and so cannot fit.
    const Case cases[] = {
        {"Content-Length", "content-length", true, true},
        {"HTTP://host", "http://", false, true},
        {"http", "https", false, false},
        {"", "", true, true},
        {"x", "", false, true},
        {"\xC3\x89", "\xC3\xA9", false, false}, // É and é differ: no Unicode folding
    };
    for (const auto& c : cases) {
        EXPECT_EQ(equals_ignoring_case(c.a, c.b), c.equal) << c.a << " / " << c.b;
        EXPECT_EQ(starts_with_ignoring_case(c.a, c.b), c.prefix) << c.a << " / " << c.b;
    }
}

TEST(Text, TrimTakesOnlyHttpWhitespaceFromTheEnds) {
    EXPECT_EQ(trim(" \t\r\n a b \n"), "a b");
    EXPECT_EQ(trim(" \t "), "");
    EXPECT_EQ(trim("\v x \f"), "\v x \f");
}

} // namespace
