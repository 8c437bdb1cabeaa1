/*
 * Compares the front-end files built into the program with the same files on disk, and checks the
 * form of their text. read_asset_file supplies the raw bytes, the table's lookup supplies the
 * decoded ones, and valid_utf8 and crlf_only judge the encoding and the line ends. The last test
 * looks at the loader page itself, to see that its single script is an external one.
 */
#include "embedded_assets.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>

namespace {

// A file that cannot be opened is recorded as a failure and read as an empty string, so the
// calling test goes on to its comparison.
std::string read_asset_file(const std::string& name) {
    // Binary mode keeps CR LF pairs as they are on platforms that would otherwise translate them.
    std::ifstream in(std::string(RITMO_ASSET_DIR) + "/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        // The smallest code point that needs this many bytes; a smaller result is an overlong
        // form. For example, C0 AF gives 0x2F, which is below 0x80, and is refused.
        unsigned min = 0;
        unsigned code = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xe0) == 0xc0) {
            length = 2, min = 0x80, code = lead & 0x1f;
        } else if ((lead & 0xf0) == 0xe0) {
            length = 3, min = 0x800, code = lead & 0x0f;
        } else if ((lead & 0xf8) == 0xf0) {
            length = 4, min = 0x10000, code = lead & 0x07;
        } else {
            return false;
        }
        // Checked before the loop below, so reading text[i + k] stays inside the string when the
        // last sequence is cut short.
        if (i + length > text.size())
            return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80)
                return false;
            // Each continuation byte adds six bits. E2 82 AC starts with 2, becomes 0x82 and ends
            // as 0x20AC.
            code = (code << 6) | (next & 0x3f);
        }
        if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
            return false;
        i += length;
    }
    return true;
}

bool crlf_only(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'))
            return false;
        if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))
            return false;
    }
    // A text without a line break fails too, so an empty file does not pass.
    return text.find('\n') != std::string::npos;
}

TEST(EmbeddedAssets, table_holds_exactly_the_two_front_end_files) {
    const ws::AssetTable& table = ritmo::embedded_assets();
    std::set<std::string> keys;
    for (const ws::AssetEntry& entry : table.entries())
        keys.insert(std::string(entry.key));
    EXPECT_EQ(keys, (std::set<std::string>{"/loader.html", "/main.js"}));
    // The set above would merge a repeated key, so the number of entries is compared as well.
    EXPECT_EQ(table.entries().size(), 2u);
}

TEST(EmbeddedAssets, entries_decode_to_the_files_byte_for_byte) {
    for (const char* name : {"loader.html", "main.js"}) {
        SCOPED_TRACE(name);
        const std::string file = read_asset_file(name);
        const auto decoded = ritmo::embedded_assets().lookup(std::string("/") + name);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(*decoded, file);
        // The file must not begin with a UTF-8 byte order mark.
        EXPECT_NE(file.substr(0, 3), "\xEF\xBB\xBF");
        EXPECT_TRUE(crlf_only(file));
        EXPECT_TRUE(valid_utf8(file));
    }
}

TEST(EmbeddedAssets, loader_page_is_static_and_loads_only_its_controller) {
    const auto page = ritmo::embedded_assets().lookup("/loader.html");
    ASSERT_TRUE(page.has_value());
    // Fixes the exact size, so an edit to the page has to change this number too.
    EXPECT_EQ(page->size(), 3167u);
    EXPECT_EQ(page->rfind("<!DOCTYPE html>\r\n<html lang=\"ru\">", 0), 0u);
    EXPECT_NE(page->find("<title>Ритмолента</title>"), std::string::npos);
    EXPECT_NE(page->find("<h3>Загрузка...</h3>"), std::string::npos);

    // One external script, after the style, and nothing inline that could run.
    const std::size_t script = page->find("<script");
    // The tag is 31 characters long and the 32nd is the carriage return that ends its line, so
    // nothing else can follow the tag there.
    EXPECT_EQ(page->substr(script, 32), "<script src=\"main.js\"></script>\r");
    EXPECT_EQ(page->find("<script", script + 1), std::string::npos);
    EXPECT_LT(page->find("</style>"), script);
    EXPECT_LT(script, page->find("</head>"));
    // Looks for event handler attributes by their beginning. It matches plain text as well, so a
    // word starting with "on" after a space would fail the test.
    EXPECT_EQ(page->find(" on"), std::string::npos);
    EXPECT_EQ(page->find("javascript:"), std::string::npos);
}

} // namespace
