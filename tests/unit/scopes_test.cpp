/*
 * Checks address, link, wildcard and file-path rules by running small tables of inputs through
 * them and comparing each verdict, and for addresses the returned text as well. Wildcard strings
 * become patterns through one helper, and those patterns fill the allow and deny lists of the
 * scopes under test. Link patterns are compiled from a regular expression instead and are tried
 * directly on text. Parsing, compiling and address checks return a result that holds either a
 * value or a message, so a test must establish success before it dereferences one. The tests share
 * no mutable state and can run in any order.
 */
#include "windowshell/scopes.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using ws::FileScope;
using ws::GlobPattern;
using ws::HttpScope;
using ws::LinkPattern;

// Turns a bad pattern into a test failure rather than an access to a missing value. ADD_FAILURE
// doesn't leave the function, so something must still be returned afterwards.
GlobPattern glob(const char* text) {
    auto pattern = GlobPattern::parse(text);
    if (pattern)
        return std::move(pattern).value();
    ADD_FAILURE() << text << ": " << pattern.message();
    // The escaped brackets make this a valid pattern that matches only the literal text
    // `[unparsable pattern]`, so the caller can carry on without admitting ordinary input.
    return GlobPattern::parse("\\[unparsable pattern\\]").value();
}

HttpScope client_http_scope() {
    // `*` also crosses `/`, so these two patterns accept any host and path as long as the whole
    // address ends in a slash.
    return HttpScope{{glob("https://*/"), glob("http://*/")}};
}

constexpr const char* link_regex = R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";

// ---- HTTP address check ---------------------------------------------------------------

TEST(HttpScope, admits_exactly_the_normalised_addresses_ending_in_slash) {
    const HttpScope scope = client_http_scope();
    const std::string refusal = "url not allowed on the configured scope: ";
    // Matching runs on the normalised text, query and fragment included. A bare host gains its
    // slash and passes, `?next=/` passes because the slash comes last, and `/v1/?page=2` fails.
    // Scheme and host are lowercased while the path keeps its case, so `/V1/` stays as written.
    const struct {
        const char* address;
        bool admitted;
        const char* normalized; // the value on success, the end of the refusal otherwise
    } cases[] = {
        {"https://api.example.org", true, "https://api.example.org/"},
        {"http://api.example.org:8080", true, "http://api.example.org:8080/"},
        {"https://api.example.org/v1/tracks/", true, "https://api.example.org/v1/tracks/"},
        {"https://api.example.org/v1/tracks", false, "https://api.example.org/v1/tracks"},
        {"https://api.example.org/v1?next=/", true, "https://api.example.org/v1?next=/"},
        {"https://api.example.org/v1/?page=2", false, "https://api.example.org/v1/?page=2"},
        {"https://api.example.org/v1#top/", true, "https://api.example.org/v1#top/"},
        {"HTTPS://API.Example.ORG/V1/", true, "https://api.example.org/V1/"},
        {"HTTP://API.Example.ORG/V1", false, "http://api.example.org/V1"},
        {"ftp://files.example.org/", false, "ftp://files.example.org/"},
        {"file:///etc/", false, "file:///etc/"},
        {"wss://api.example.org/", false, "wss://api.example.org/"},
        // Not an address at all: the refusal names the text as the page gave it.
        {"https://api.example.org/%zz/", false, "https://api.example.org/%zz/"},
        {"api.example.org/", false, "api.example.org/"},
        {"https:///nohost/", false, "https:///nohost/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        const auto result = ws::check_http_address(scope, c.address);
        // Stops the test on a wrong verdict, because the branches below read the value or the
        // message and each exists for one outcome only.
        ASSERT_EQ(result.ok(), c.admitted);
        if (c.admitted)
            EXPECT_EQ(*result, c.normalized);
        else
            EXPECT_EQ(result.message(), refusal + c.normalized);
    }
}

TEST(HttpScope, empty_scope_admits_nothing) {
    // The address is well formed and ends in a slash, so only the lack of patterns can refuse it.
    EXPECT_FALSE(ws::check_http_address(HttpScope{}, "https://api.example.org/").ok());
}

// ---- Link-opening pattern -------------------------------------------------------------

TEST(LinkPattern, admits_mail_telephone_and_web_addresses_only) {
    const auto pattern = LinkPattern::compile(link_regex);
    ASSERT_TRUE(pattern.ok()) << pattern.message();
    const struct {
        const char* text;
        bool admitted;
    } cases[] = {
        {"https://ritmolenta.ru", true},
        {"https://ab", true},
        {"http://example.org/path?q=1", true},
        {"https://\xd0\xbf\xd1\x80\xd0\xb8\xd0\xbc\xd0\xb5\xd1\x80.\xd1\x80\xd1\x84/", true},
        {"mailto:info@ritmolenta.ru", true},
        {"tel:84951234567", true},
        {"tel:+74951234567", false}, // `+` is not a word character
        {"https://a", false},        // nothing after the one word character
        {"https://a\n", false},      // a line end is not "more characters"
        {"mailto:", false},
        {"HTTPS://ritmolenta.ru", false},
        {"Mailto:info@ritmolenta.ru", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {" https://ritmolenta.ru", false},
        {"https://ab\xff", false}, // not UTF-8
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pattern->matches(c.text), c.admitted) << c.text;
}

TEST(LinkPattern, matches_only_at_the_start_of_the_text) {
    // The expression has no `^`, so refusing `abb` shows that the matcher itself anchors the
    // start. Accepting `bba` shows that the end stays open.
    const auto pattern = LinkPattern::compile("b+");
    ASSERT_TRUE(pattern.ok());
    EXPECT_TRUE(pattern->matches("bba"));
    EXPECT_FALSE(pattern->matches("abb"));
}

TEST(LinkPattern, compile_error_names_the_offset_and_reason) {
    const auto pattern = LinkPattern::compile("^(mailto:\\w+");
    ASSERT_FALSE(pattern.ok());
    // The pattern is 12 characters long once the C++ escape is resolved, so offset 12 is its end,
    // where the closing parenthesis was still expected.
    EXPECT_NE(pattern.message().find("offset 12"), std::string::npos) << pattern.message();
    EXPECT_NE(pattern.message().find("missing closing parenthesis"), std::string::npos)
        << pattern.message();
}

TEST(LinkPattern, copies_match_concurrently) {
    const auto compiled = LinkPattern::compile(link_regex);
    ASSERT_TRUE(compiled.ok());
    std::vector<std::thread> threads;
    // Sized before any thread starts and never resized, since each thread keeps a reference to its
    // own element.
    std::vector<int> wrong(4, 0);
    for (int i = 0; i < 4; ++i) {
        // Both captures are evaluated here on the main thread, so the loop variable isn't shared.
        // Each thread owns its copy of the pattern and writes a separate counter, which needs no
        // lock.
        threads.emplace_back([copy = *compiled, &miss = wrong[i]] {
            for (int n = 0; n < 2000; ++n)
                miss += copy.matches("tel:84951234567") ? 0 : 1;
        });
    }
    // Joining must come before the counters are read and before the vector they live in is
    // destroyed.
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

// ---- Wildcard patterns ----------------------------------------------------------------

TEST(GlobPattern, matches_the_whole_text_case_sensitively) {
    // In a class, a `]` placed first is a member, so `[]]` matches `]`, and a `-` placed last is
    // literal too. Both ends are anchored: `*a*b` rejects `xxaxxbx` because of the final `x`.
    const struct {
        const char* pattern;
        const char* text;
        bool matches;
    } cases[] = {
        {"*", "", true},
        {"*", "any/thing/at/all", true},
        {"https://*/", "https://h/a/b/", true},
        {"https://*/", "https://h/a/b", false},
        {"/home/*/file", "/home/a/b/file", true}, // `*` crosses `/`
        {"*.txt", "notes.txt", true},
        {"*.txt", "notes.txt.bak", false},
        {"abc", "abcd", false},
        {"bc", "abc", false},
        {"ABC", "abc", false},
        {"a?c", "abc", true},
        {"a?c", "ac", false},
        {"a?c", "a\u0436c", true}, // `?` takes one letter, not one byte
        {"[abc]x", "bx", true},
        {"[abc]x", "Bx", false},
        {"[!abc]x", "bx", false},
        {"[!abc]x", "dx", true},
        {"[^a-c]", "d", true},
        {"[^a-c]", "b", false},
        {"[a-c]", "B", false},
        {"[]]", "]", true},
        {"[!]]", "]", false},
        {"[a-]", "-", true},
        {"[\xd0\xb0-\xd1\x8f]", "\xd0\xb6", true}, // a Cyrillic range
        {"\\*", "*", true},
        {"\\*", "a", false},
        {"a\\?", "a?", true},
        {"a\\?", "ab", false},
        {"[\\]]", "]", true},
        {"**", "x", true},
        {"*a*b", "xxaxxb", true},
        {"*a*b", "xxaxxbx", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(glob(c.pattern).matches(c.text), c.matches) << c.pattern << " ~ " << c.text;
}

TEST(GlobPattern, parse_refuses_open_class_and_trailing_backslash) {
    // `[]` counts as open because its `]` is taken as the first member, leaving nothing to close
    // the class. A backslash at the end has no character to escape.
    for (const char* text : {"[abc", "abc\\", "[a\\", "[!", "[]", "x[^"}) {
        const auto pattern = GlobPattern::parse(text);
        EXPECT_FALSE(pattern.ok()) << text;
    }
}

TEST(GlobPattern, many_stars_do_not_backtrack_exponentially) {
    // No time limit is asserted; a matcher that retried every split between the stars would show
    // up as a hang. The text without `b` is the costly case, since it fails only once the
    // possibilities are exhausted.
    const std::string many_a(20000, 'a');
    EXPECT_FALSE(glob("*a*a*a*a*a*a*a*a*a*a*a*b").matches(many_a));
    EXPECT_TRUE(glob("*a*a*a*a*a*a*a*a*a*a*a*b").matches(many_a + "b"));
}

// ---- File scope -----------------------------------------------------------------------

TEST(FileScope, denied_paths_win_and_nothing_is_allowed_by_default) {
    EXPECT_FALSE(ws::file_allowed(FileScope{}, "/home/user/track.mp3"));
    EXPECT_FALSE(ws::file_allowed(FileScope{}, ""));

    // The first list allows and the second denies. `private/key.pem` matches both, so its refusal
    // shows that denial wins, while `/srv/other/` matches neither.
    const FileScope scope{{glob("/srv/media/*")}, {glob("/srv/media/private/*")}};
    EXPECT_TRUE(ws::file_allowed(scope, "/srv/media/jingle.mp3"));
    EXPECT_FALSE(ws::file_allowed(scope, "/srv/media/private/key.pem"));
    EXPECT_FALSE(ws::file_allowed(scope, "/srv/other/jingle.mp3"));
    // `..` would carry an allowed-looking path anywhere.
    EXPECT_FALSE(ws::file_allowed(scope, "/srv/media/../../etc/passwd"));
    // The allow pattern alone would accept this, with `*` taking the two dots, so a `..` as the
    // last component must be refused separately.
    EXPECT_FALSE(ws::file_allowed(scope, "/srv/media/.."));
}

} // namespace
