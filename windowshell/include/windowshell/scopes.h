// Scopes that bound what enabled bridge operations may touch.
#pragma once

#include "windowshell/result.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ws {

// A shell-style wildcard pattern: `*` stands for any run of characters (`/` included),
// `?` for one character, `[...]` for a class; `\` escapes the next character.
// Matching is case-sensitive and covers the whole text.
class GlobPattern {
public:
    static Result<GlobPattern> parse(std::string_view text);
    bool matches(std::string_view text) const;
    const std::string& source() const { return m_source; }

private:
    explicit GlobPattern(std::string source) : m_source(std::move(source)) {}
    std::string m_source;
};

// A compiled regular expression with Unicode character classes (PCRE2 with UTF and UCP).
// Copies share the compiled code, which is immutable and safe to use from any thread.
class LinkPattern {
public:
    static Result<LinkPattern> compile(std::string_view pattern);
    // True when the pattern matches at the start of the text.
    bool matches(std::string_view text) const;
    const std::string& source() const { return m_source; }

private:
    struct Code;
    LinkPattern(std::string source, std::shared_ptr<const Code> code)
        : m_source(std::move(source)), m_code(std::move(code)) {}
    std::string m_source;
    std::shared_ptr<const Code> m_code;
};

struct HttpScope {
    std::vector<GlobPattern> allowed;
};

// Local paths that form parts may name; an empty allow list admits no path at all.
struct FileScope {
    std::vector<GlobPattern> allow;
    std::vector<GlobPattern> deny;
};

// The HTTP address check: the normalised address, matched in full against the patterns.
// Returns the normalised text on success; on failure the refusal to send to the page.
Result<std::string> check_http_address(const HttpScope& scope, std::string_view address);

// The file check for form parts that name a local path.
bool file_allowed(const FileScope& scope, std::string_view path);

} // namespace ws
