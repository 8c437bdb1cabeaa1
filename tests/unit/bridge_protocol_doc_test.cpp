// The protocol's description is what page authors read; it must name exactly the operations,
// window queries and changes that the permission table enables and refuses.
#include "core/module_dispatch.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using ws::core::OperationName;

// RITMO_SOURCE_DIR has to be a string literal defined by the build. A file that cannot be opened
// yields an empty string, which the test rejects before parsing.
std::string read_description() {
    std::ifstream in(std::string(RITMO_SOURCE_DIR) + "/windowshell/core/bridge_protocol.md");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The words of a comma-separated list, with bracketed and parenthesised remarks and the closing
// full stop left out.
std::set<std::string> list_words(std::string text) {
    // Remarks go before the split because they may contain commas: "size [w, h], focus." becomes
    // "size" and "focus", where splitting first would break the bracket apart.
    text = std::regex_replace(text, std::regex(R"(\[[^\]]*\]|\([^)]*\))"), "");
    std::set<std::string> words;
    std::stringstream items(text);
    std::string item;
    while (std::getline(items, item, ',')) {
        item = std::regex_replace(item, std::regex(R"(^\s+|[\s.]+$)"), "");
        if (!item.empty())
            words.insert(item);
    }
    return words;
}

// The paragraph that starts with `lead` and ends before `until` (or at the next blank line).
std::string paragraph(const std::string& text, const std::string& lead, const std::string& until) {
    // The newline in front restricts the match to the start of a line, so the same words inside a
    // sentence are ignored.
    auto start = text.find("\n" + lead);
    if (start == std::string::npos)
        return {};
    start += lead.size() + 1;
    // npos is the largest value, so min picks whichever end exists; if neither does, substr runs
    // to the end of the text.
    auto end = std::min(text.find(until, start), text.find("\n\n", start));
    return text.substr(start, end - start);
}

std::set<std::string> joined(const std::vector<OperationName>& names) {
    std::set<std::string> out;
    for (const auto& n : names)
        out.insert(std::string(n.module) + " > " + std::string(n.name));
    return out;
}

template <typename Names> std::set<std::string> words_of(const Names& names) {
    std::set<std::string> out;
    for (const auto& n : names) {
        // The branch is chosen at compile time because string_view has no name member, so an
        // ordinary if would not compile for it.
        if constexpr (std::is_same_v<std::decay_t<decltype(n)>, std::string_view>)
            out.insert(std::string(n));
        else
            out.insert(std::string(n.name));
    }
    return out;
}

TEST(BridgeProtocolDescription, NamesTheOperationsOfThePermissionTable) {
    const std::string text = read_description();
    ASSERT_FALSE(text.empty());
    auto table_start = text.find("## Modules and operations");
    ASSERT_NE(table_start, std::string::npos);

    std::set<std::string> enabled, refused;
    std::istringstream lines(text.substr(table_start));
    std::string line;
    const std::regex row(R"(^\| (\w+) \| ([^|]+) \| ([^|]*) \|)");
    std::smatch cells;
    bool in_table = false;
    // Reads the first table after the heading and stops at the first line that does not begin with
    // a bar.
    while (std::getline(lines, line)) {
        if (line.rfind("|", 0) != 0) {
            if (in_table)
                break;
            continue;
        }
        in_table = true;
        // The dashes under the header fail the pattern, since the first cell must be a single
        // word; the header row itself is recognised by "module".
        if (!std::regex_search(line, cells, row) || cells[1] == "module")
            continue;
        // A third cell starting with "refused" applies to each operation in its row.
        bool is_refused = cells[3].str().rfind("refused", 0) == 0;
        for (const auto& op : list_words(cells[2].str()))
            (is_refused ? refused : enabled).insert(cells[1].str() + " > " + op);
    }

    const auto names = ws::core::permission_names();
    // Sets are compared, so order and repeats in the document do not matter, but a missing or
    // extra name on either side fails.
    EXPECT_EQ(enabled, joined(names.enabled));
    EXPECT_EQ(refused, joined(names.refused));
    EXPECT_EQ(list_words(paragraph(text, "Queries:", "\n\n")), words_of(names.window_queries));
    EXPECT_EQ(list_words(paragraph(text, "Changes (value in brackets):", "Refused changes:")),
              words_of(names.window_changes));
    EXPECT_EQ(list_words(paragraph(text, "Refused changes:", "A change name")),
              words_of(names.refused_window_changes));
}

} // namespace
