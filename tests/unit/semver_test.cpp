/*
 * Checks ws::parse_semver both ways: accepted text must give the expected parts and come back from
 * to_string letter for letter, and refused text must give a message that holds the expected
 * reason. Each table is walked by one loop, with SCOPED_TRACE putting the text of the case into a
 * failure report. A failed ASSERT leaves the whole test, so the cases after it in the table do not
 * run.
 */
#include "windowshell/semver.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(SemVer, application_version_parses_to_its_parts) {
    const auto version = ws::parse_semver("2.0.4");
    ASSERT_TRUE(version.ok());
    EXPECT_EQ(version->major, 2u);
    EXPECT_EQ(version->minor, 0u);
    EXPECT_EQ(version->patch, 4u);
    EXPECT_TRUE(version->pre_release.empty());
    EXPECT_TRUE(version->build.empty());
    EXPECT_EQ(version->to_string(), "2.0.4");
}

TEST(SemVer, well_formed_versions_parse_and_write_back_unchanged) {
    struct Case {
        const char* text;
        ws::SemVer expected;
    };
    // The largest number here, 18446744073709551615, is 2^64 - 1. A leading zero is allowed in a
    // pre-release identifier that also holds a letter (`01a`) and in build metadata (`001`); in an
    // all-digit pre-release identifier such as `01` it is refused, as the next test shows.
    const Case cases[] = {
        {"0.0.0", {0, 0, 0, "", ""}},
        {"10.20.30", {10, 20, 30, "", ""}},
        {"18446744073709551615.0.1", {18446744073709551615u, 0, 1, "", ""}},
        {"1.0.0-alpha", {1, 0, 0, "alpha", ""}},
        {"1.0.0-alpha.1", {1, 0, 0, "alpha.1", ""}},
        {"1.0.0-0.3.7", {1, 0, 0, "0.3.7", ""}},
        {"1.0.0-x-y-z.--", {1, 0, 0, "x-y-z.--", ""}},
        {"1.0.0-0A.01a", {1, 0, 0, "0A.01a", ""}},
        {"1.0.0+001", {1, 0, 0, "", "001"}},
        {"1.0.0+21AF26D3----117B344092BD", {1, 0, 0, "", "21AF26D3----117B344092BD"}},
        {"1.0.0-beta+exp.sha.5114f85", {1, 0, 0, "beta", "exp.sha.5114f85"}},
        {"1.0.0+build-1.x", {1, 0, 0, "", "build-1.x"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto version = ws::parse_semver(c.text);
        ASSERT_TRUE(version.ok()) << version.message();
        EXPECT_EQ(*version, c.expected);
        EXPECT_EQ(version->to_string(), c.text);
    }
}

TEST(SemVer, malformed_versions_fail_with_a_reason) {
    struct Case {
        // A std::string and not a C string as above, so that the last case can carry a NUL byte as
        // its sixth character; a C string would end before it and read as the valid `1.2.3`.
        std::string text;
        const char* reason; // a fragment the message must hold
    };
    // 18446744073709551616 is one more than the largest number accepted above.
    const Case cases[] = {
        {"", "empty"},
        {"1", "major.minor.patch"},
        {"1.2", "major.minor.patch"},
        {"1.2.3.4", "major.minor.patch"},
        {"1..3", "minor version is empty"},
        {"1.2.", "patch version is empty"},
        {"01.2.3", "major version has a leading zero"},
        {"1.02.3", "minor version has a leading zero"},
        {"1.2.03", "patch version has a leading zero"},
        {"v1.2.3", "major version is not a number"},
        {" 1.2.3", "not a number"},
        {"1.2.3 ", "not a number"},
        {"-1.2.3", "major.minor.patch"},
        {"1.2.x", "patch version is not a number"},
        {"18446744073709551616.0.0", "major version is too large"},
        {"1.99999999999999999999.0", "minor version is too large"},
        {"1.2.3-", "pre-release has an empty identifier"},
        {"1.2.3-alpha..1", "pre-release has an empty identifier"},
        {"1.2.3-01", "leading zero"},
        {"1.2.3-alpha_1", "letters, digits and hyphens"},
        {"1.2.3-é", "letters, digits and hyphens"},
        {"1.2.3+", "build metadata has an empty identifier"},
        {"1.2.3+a..b", "build metadata has an empty identifier"},
        {"1.2.3+a+b", "letters, digits and hyphens"},
        {std::string("1.2.3\0", 6), "not a number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto version = ws::parse_semver(c.text);
        ASSERT_FALSE(version.ok()) << version->to_string();
        EXPECT_NE(version.message().find(c.reason), std::string::npos) << version.message();
    }
}

} // namespace
