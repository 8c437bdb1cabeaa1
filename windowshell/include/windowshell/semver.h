// Semantic versions (major.minor.patch[-pre][+build]) parsed from text.
#pragma once

#include "windowshell/result.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace ws {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre_release; // empty when there is none
    std::string build;       // empty when there is none

    std::string to_string() const;
    bool operator==(const SemVer&) const = default;
};

// Parses a version written as semver.org 2.0.0 describes it; anything else is a failure
// that names what was wrong.
Result<SemVer> parse_semver(std::string_view text);

} // namespace ws
