/*
 * Checks how a request's address and origin turn into a response from a table of brotli-compressed
 * assets. The tests compress text themselves, put it in a table and go through serve_asset, which
 * finds the key, decodes the stream and adds the headers, or ask the table's lookup directly.
 * Entries refer to compressed bytes held elsewhere, so each test keeps those buffers alive as long
 * as its table. Responses hold their own bytes, so the same request must give the same answer
 * again.
 */
#include "core/asset_serving.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// size goes in as the room in out and comes back as the length written, hence the resize after the
// call. The default quality of 11 is brotli's strongest; the tests with large inputs pass a lower
// one, which is faster.
std::vector<unsigned char> brotli(const std::string& text, int quality = 11) {
    std::size_t size = BrotliEncoderMaxCompressedSize(text.size());
    std::vector<unsigned char> out(size);
    const bool ok =
        BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                              reinterpret_cast<const uint8_t*>(text.data()), &size, out.data());
    EXPECT_TRUE(ok);
    out.resize(size);
    return out;
}

constexpr const char* origin = "wsasset://localhost";
constexpr const char* requester = "wsasset://localhost";

const std::string page = "<!DOCTYPE html>\r\n<h3>Загрузка...</h3>\r\n";
const std::string script = "document.title = \"x\";\r\n";

// A small table beside the real one: the two keys the loader uses plus streams that must not
// decode. Each test gets its own copy, so the entries' spans always point at live bytes.
class AssetFixture : public ::testing::Test {
protected:
    // The entries are built last, after every buffer has its final contents: push_back on
    // m_trailing may move its storage, and a span taken earlier would point at the old one.
    AssetFixture() {
        m_trailing = m_script;
        m_trailing.push_back(0x00);
        m_truncated.assign(m_page.begin(), m_page.begin() + m_page.size() / 2);
        // The key with the NUL is given its length, 8, because a plain literal would end at the
        // NUL and register /nul instead.
        m_entries = {
            {"/loader.html", m_page},
            {"/main.js", m_script},
            {"/corrupt.js", m_corrupt},
            {"/trailing.js", m_trailing},
            {"/truncated.html", m_truncated},
            {"/empty.js", {}},
            // Keys that only a lax decoder would reach: a literal `%` and a NUL.
            {"/odd%zz.js", m_script},
            {"/odd%4", m_script},
            {{"/nul\0.js", 8}, m_script},
        };
        m_table = ws::AssetTable(m_entries);
    }

    // Default initialisers run before the constructor's body, so m_page and m_script are already
    // filled when the body copies from them.
    std::vector<unsigned char> m_page = brotli(page);
    std::vector<unsigned char> m_script = brotli(script);
    std::vector<unsigned char> m_corrupt = {0xff, 0xff, 0xff, 0xff, 0x12, 0x34};
    std::vector<unsigned char> m_trailing;
    std::vector<unsigned char> m_truncated;
    std::vector<ws::AssetEntry> m_entries;
    ws::AssetTable m_table;
};

// The result points into the response, so the response has to outlive it. Names are compared
// exactly, and the first match wins; null means the header is absent.
const std::string* header(const ws::core::AssetResponse& response, const std::string& name) {
    for (const auto& [key, value] : response.headers) {
        if (key == name)
            return &value;
    }
    return nullptr;
}

TEST_F(AssetFixture, requests_resolve_to_entries_or_404) {
    struct Case {
        const char* uri;
        const std::string* body; // null: 404
        const char* content_type;
    };
    // With the query and fragment cut off, the path is percent-decoded once, and extra leading
    // slashes are dropped after that: /%2Fmain.js becomes //main.js and then /main.js. A single
    // decoding turns odd%25zz.js into the key /odd%zz.js, while odd%zz.js is a broken escape and
    // gets 404 although a key of that spelling exists.
    const Case cases[] = {
        {"wsasset://localhost/loader.html", &page, "text/html"},
        {"wsasset://localhost/main.js", &script, "text/javascript"},
        {"wsasset://localhost/main.js?v=2#top", &script, "text/javascript"},
        {"wsasset://localhost/main.js#frag?x", &script, "text/javascript"},
        {"wsasset://localhost/m%61in.js", &script, "text/javascript"},
        {"wsasset://localhost/%6D%61in.js", &script, "text/javascript"},
        {"WSASSET://LOCALHOST/main.js", &script, "text/javascript"},
        {"wsasset://localhost//main.js", &script, "text/javascript"},
        {"wsasset://localhost/%2Fmain.js", &script, "text/javascript"},
        // Keys match exactly and case-sensitively.
        {"wsasset://localhost/Main.js", nullptr, nullptr},
        {"wsasset://localhost/main.js/", nullptr, nullptr},
        {"wsasset://localhost/index.html", nullptr, nullptr},
        {"wsasset://localhost/", nullptr, nullptr},
        {"wsasset://localhost", nullptr, nullptr},
        {"wsasset://localhost?/main.js", nullptr, nullptr},
        {"wsasset://localhost/sub/../main.js", nullptr, nullptr},
        // Only the asset origin is served.
        {"https://localhost/main.js", nullptr, nullptr},
        {"wsasset://localhost.example/main.js", nullptr, nullptr},
        {"wsasset://localhostmain.js", nullptr, nullptr},
        {"wsasset://other/main.js", nullptr, nullptr},
        {"/main.js", nullptr, nullptr},
        // Broken escapes and decoded NULs.
        {"wsasset://localhost/main.js%", nullptr, nullptr},
        {"wsasset://localhost/main.js%4", nullptr, nullptr},
        {"wsasset://localhost/m%zzin.js", nullptr, nullptr},
        {"wsasset://localhost/main.js%00", nullptr, nullptr},
        {"wsasset://localhost/odd%zz.js", nullptr, nullptr},
        {"wsasset://localhost/odd%4", nullptr, nullptr},
        {"wsasset://localhost/nul%00.js", nullptr, nullptr},
        {"wsasset://localhost/odd%25zz.js", &script, "text/javascript"},
        // Entries whose streams do not decode are as good as absent.
        {"wsasset://localhost/corrupt.js", nullptr, nullptr},
        {"wsasset://localhost/trailing.js", nullptr, nullptr},
        {"wsasset://localhost/truncated.html", nullptr, nullptr},
        {"wsasset://localhost/empty.js", nullptr, nullptr},
    };
    // A second round gets the same answers: no request changes what the next one is given.
    for (int round = 0; round < 2; ++round) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(round == 0 ? "first: " : "again: ") + c.uri);
            const auto response = ws::core::serve_asset(m_table, origin, c.uri, requester);
            EXPECT_EQ(header(response, "Content-Security-Policy"), nullptr);
            // A 404 carries neither headers nor body, so a key that is missing and a stream that
            // does not decode look the same to the requester.
            if (!c.body) {
                EXPECT_EQ(response.status, 404);
                EXPECT_TRUE(response.headers.empty());
                EXPECT_TRUE(response.body.empty());
                continue;
            }
            EXPECT_EQ(response.status, 200);
            EXPECT_EQ(response.body, *c.body);
            const std::string* type = header(response, "Content-Type");
            ASSERT_NE(type, nullptr);
            EXPECT_EQ(*type, c.content_type);
            const std::string* allow = header(response, "Access-Control-Allow-Origin");
            ASSERT_NE(allow, nullptr);
            EXPECT_EQ(*allow, requester);
        }
    }
}

TEST_F(AssetFixture, only_the_asset_origin_is_allowed_across_origins) {
    // Any other requester gets the file without a grant, whatever window it is in; an origin
    // that would split the header is not echoed back either. The grant is judged on each
    // request, so it makes no difference who asked for the file first.
    const char* others[] = {"https://app.example.ru",
                            "https://evil.example",
                            "null",
                            "",
                            "wsasset://localhost:8080",
                            "wsasset://localhost.evil.example",
                            "https://a.ru\r\nSet-Cookie: x=1"};
    // Both orders are run because an answer kept from one request together with its grant would
    // otherwise reach a requester of another origin.
    for (const bool own_first : {false, true}) {
        SCOPED_TRACE(own_first ? "the own origin asked first" : "a foreign origin asked first");
        const auto own_request = [&] {
            const auto own = ws::core::serve_asset(m_table, origin, "wsasset://localhost/main.js",
                                             "WSASSET://LocalHost");
            const std::string* allow = header(own, "Access-Control-Allow-Origin");
            ASSERT_NE(allow, nullptr);
            EXPECT_EQ(*allow, origin);
            EXPECT_EQ(own.body, script);
        };
        if (own_first)
            own_request();
        for (const char* other : others) {
            SCOPED_TRACE(other);
            const auto response = ws::core::serve_asset(m_table, origin, "wsasset://localhost/main.js", other);
            EXPECT_EQ(response.status, 200);
            EXPECT_EQ(response.body, script);
            EXPECT_EQ(header(response, "Access-Control-Allow-Origin"), nullptr);
        }
        own_request();
    }
}

TEST(AssetServing, each_table_answers_with_its_own_bytes) {
    // Two tables with the same key, as a test or a second shell would have them: one is never
    // answered with the other's bytes, and an answer the caller changes does not change the next
    // one.
    const auto first_stream = brotli("first");
    // Both streams are named variables because the entries refer to their bytes; a temporary would
    // be gone before the table is read.
    const auto second_stream = brotli("second");
    const ws::AssetEntry first_entry{"/main.js", first_stream};
    const ws::AssetEntry second_entry{"/main.js", second_stream};
    const ws::AssetTable first_table(std::span(&first_entry, 1));
    const ws::AssetTable second_table(std::span(&second_entry, 1));
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto answer = ws::core::serve_asset(first_table, origin, "wsasset://localhost/main.js", requester);
        EXPECT_EQ(answer.body, "first");
        // The change is made before the next round asks first_table again, which must still give
        // "first".
        answer.body.assign("changed by the caller");
        EXPECT_EQ(ws::core::serve_asset(second_table, origin, "wsasset://localhost/main.js",
                                        requester).body, "second");
    }
}

TEST(AssetServing, content_type_follows_the_extension) {
    struct Case {
        const char* key;
        const char* content_type;
    };
    // The same stream is stored under every key, so the type can come only from the name. The
    // extension is matched without regard to case, as /a.JSON shows, and a missing or unknown one
    // gives application/octet-stream.
    const Case cases[] = {
        {"/a.css", "text/css"},
        {"/a.svg", "image/svg+xml"},
        {"/a.png", "image/png"},
        {"/a.JSON", "application/json"},
        {"/a.bin", "application/octet-stream"},
        {"/noext", "application/octet-stream"},
        {"/.hidden", "application/octet-stream"},
    };
    const auto stream = brotli("x");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const ws::AssetEntry entry{c.key, stream};
        const ws::AssetTable table(std::span(&entry, 1));
        const auto response =
            ws::core::serve_asset(table, origin, std::string("wsasset://localhost") + c.key, requester);
        ASSERT_EQ(response.status, 200);
        const std::string* type = header(response, "Content-Type");
        ASSERT_NE(type, nullptr);
        EXPECT_EQ(*type, c.content_type);
    }
}

TEST(AssetTable, lookup_decodes_binary_content_exactly_on_every_call) {
    std::string bytes(70000, '\0');
    // The product is shifted and cut to its low byte: i = 1 gives 7919 >> 3 = 989, stored as 0xdd.
    // Zero bytes occur among them, the first at i = 0, so a decoder that treated the content as a
    // C string would stop short.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 7919) >> 3);
    const auto stream = brotli(bytes, 5);
    const ws::AssetEntry entries[] = {{"/blob", stream}};
    const ws::AssetTable table(entries);
    for (int round = 0; round < 2; ++round) {
        const auto decoded = table.lookup("/blob");
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(*decoded, bytes);
    }
    // lookup takes the key as it stands: without the leading slash it finds nothing. A default
    // table is empty and can be asked all the same.
    EXPECT_FALSE(table.lookup("blob").has_value());
    EXPECT_FALSE(table.lookup("").has_value());
    EXPECT_FALSE(ws::AssetTable().lookup("/blob").has_value());
}

TEST(AssetTable, stream_that_expands_past_the_cap_is_refused) {
    // 17 MiB of zeros packs into a few bytes; decoding it must stop, not fill memory.
    const auto bomb = brotli(std::string(17u << 20, '\0'), 1);
    // Guards the test itself: the stream is small, so the refusal below is owed to the size it
    // expands to and not to its compressed length.
    ASSERT_LT(bomb.size(), 64u * 1024);
    // The same kind of stream at 1 MiB must still decode, which places the cap at 1 MiB or more
    // and below 17 MiB.
    const auto fits = brotli(std::string(1u << 20, '\0'), 1);
    const ws::AssetEntry entries[] = {{"/bomb", bomb}, {"/fits", fits}};
    const ws::AssetTable table(entries);
    EXPECT_FALSE(table.lookup("/bomb").has_value());
    ASSERT_TRUE(table.lookup("/fits").has_value());
    EXPECT_EQ(table.lookup("/fits")->size(), 1u << 20);
}

} // namespace
