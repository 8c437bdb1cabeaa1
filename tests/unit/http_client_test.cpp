/*
 * Drives HttpClientTable against a real server on the loopback interface: scopes, request
 * building, response shaping, redirects, time limits, cancelling and connection reuse. The
 * HttpClient fixture owns one server and one table. A test registers canned answers with
 * server.on(), sends through send(), table.request() or table.send(), and then checks both the
 * result and what the server recorded. The table has the shipped scopes, so a path has to end in a
 * slash unless a refusal is wanted. Two derived fixtures rebuild the table with smaller limits on
 * body size and on bodies in flight.
 */
#include "core/http_client.h"
#include "core/http_transfer.h"
#include "core/transfer_thread.h"
#include "windowshell/command.h"
#include "support/loopback_http_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace {

using nlohmann::json;
using ws::core::HttpClientTable;
using ws::test::CannedResponse;
using ws::test::LoopbackHttpServer;

// The refused address follows directly, in the normalised form that was checked, so a test can
// compare the whole message or look for this part alone.
const std::string url_refusal = "url not allowed on the configured scope: ";

ws::HttpScope scope_of(std::initializer_list<const char*> patterns) {
    ws::HttpScope scope;
    for (const char* pattern : patterns)
        scope.allowed.push_back(ws::GlobPattern::parse(pattern).value());
    return scope;
}

// The scopes the client ships with: any http or https address whose text ends with `/`, and
// no local file at all.
ws::HttpScope shipped_http_scope() {
    return scope_of({"https://*/", "http://*/"});
}

// A port on 127.0.0.1 that nothing listens on.
std::uint16_t closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, which makes bind() pick a free one, and getsockname() then reads back
    // which it was. The socket is closed without ever listening, so a connection to that port is
    // refused as long as no other process takes it in the meantime.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Each test gets a fresh server and table. The order of the members matters: the table is declared
// last and so is destroyed first, while the server is still there. The file scope is made without
// any pattern, which is why a form part that names a path is refused. Derived fixtures pass their
// own limits; otherwise the library's defaults hold.
class HttpClient : public ::testing::Test {
protected:
    explicit HttpClient(std::size_t max_body = ws::core::default_max_response_body,
                        std::size_t bodies_in_flight = ws::core::default_bodies_in_flight)
        : table(shipped_http_scope(), ws::FileScope{}, max_body, bodies_in_flight) {}

    std::uint32_t new_client(const json& options = json::object()) {
        auto client = table.create(options);
        // The ASSERT_ macros return without a value and cannot be used in a function that returns
        // one, so a failure is recorded here and 0 stands in for the id.
        EXPECT_TRUE(client.ok()) << client.message();
        return client.ok() ? *client : 0;
    }

    // Makes a new client for each call and leaves it in the table. Tests about client options,
    // dropping or connection reuse therefore keep an id of their own and call table.request() with
    // it.
    ws::Result<json> send(json options) { return table.request(new_client(), options); }

    LoopbackHttpServer server;
    HttpClientTable table;
};

TEST_F(HttpClient, clients_live_from_create_until_drop) {
    const auto first = new_client();
    const auto second = new_client({{"connectTimeout", 2000}, {"maxRedirections", 0}});
    EXPECT_NE(first, second);
    EXPECT_EQ(table.size(), 2u);

    // Dropping is not repeatable: the first drop takes the client out of the table, and a second
    // one fails with the same message that a request on a dropped id gets.
    ASSERT_TRUE(table.drop(first).ok());
    EXPECT_EQ(table.size(), 1u);
    const auto dropped_again = table.drop(first);
    ASSERT_FALSE(dropped_again.ok());
    EXPECT_EQ(dropped_again.message(), "http client dropped or not initialized");

    const json request = {{"url", server.url("/")}};
    // An id that was dropped and one that was not handed out have to fail alike, and neither
    // request may reach the server.
    for (std::uint32_t unknown : {first, 4242u}) {
        const auto answer = table.request(unknown, request);
        ASSERT_FALSE(answer.ok());
        EXPECT_EQ(answer.message(), "http client dropped or not initialized");
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpClient, ill_typed_client_options_are_rejected_without_a_client) {
    // The rows give a list for the options object, a text for a number, a negative number, a
    // fraction and a boolean. The message has to contain `names`, so that the page learns which
    // option was wrong, and a refused create may leave no client behind.
    const struct {
        json options;
        const char* names;
    } cases[] = {
        {json::array(), "options"},
        {{{"connectTimeout", "5000"}}, "connectTimeout"},
        {{{"connectTimeout", -1}}, "connectTimeout"},
        {{{"maxRedirections", 1.5}}, "maxRedirections"},
        {{{"maxRedirections", true}}, "maxRedirections"},
    };
    for (const auto& c : cases) {
        const auto client = table.create(c.options);
        ASSERT_FALSE(client.ok()) << c.options;
        EXPECT_NE(client.message().find(c.names), std::string::npos) << client.message();
    }
    EXPECT_EQ(table.size(), 0u);
}

TEST_F(HttpClient, addresses_are_admitted_only_when_their_normalised_text_ends_with_a_slash) {
    server.on("/", CannedResponse::text(200, "root"));
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    // An address without a path gets `/` as its path, so the first row ends with a slash and is
    // admitted. The scheme is lowered in the normalised text while the case of the path is kept,
    // hence `/Dir/File`. `/dir/?page=1` is refused because the query counts as part of the text,
    // and the ftp and file rows are refused for their scheme although they end with a slash.
    const struct {
        std::string url;
        std::string refused_as; // empty when admitted
    } cases[] = {
        {"http://" + host, ""},
        {"http://" + host + "/dir/file.txt", "http://" + host + "/dir/file.txt"},
        {"HTTP://" + host + "/Dir/File", "http://" + host + "/Dir/File"},
        {"http://" + host + "/dir/?page=1", "http://" + host + "/dir/?page=1"},
        {"ftp://" + host + "/dir/", "ftp://" + host + "/dir/"},
        {"file:///etc/", "file:///etc/"},
    };
    for (const auto& c : cases) {
        const auto answer = send({{"url", c.url}});
        if (c.refused_as.empty()) {
            ASSERT_TRUE(answer.ok()) << c.url << ": " << answer.message();
            EXPECT_EQ((*answer)["url"], "http://" + host + "/");
            EXPECT_EQ((*answer)["data"], "root");
        } else {
            ASSERT_FALSE(answer.ok()) << c.url;
            EXPECT_EQ(answer.message(), url_refusal + c.refused_as);
        }
    }
    // Of all the rows only the first may have reached the server; a refusal has to come before any
    // connection.
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HttpClient, https_address_without_a_path_is_admitted) {
    // Nothing listens there, so the request fails; what matters is that it got past the
    // address check and failed on the network instead.
    const auto answer = send({{"url", "https://127.0.0.1:" + std::to_string(closed_port())}});
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.message().find(url_refusal), std::string::npos) << answer.message();
}

TEST_F(HttpClient, form_part_naming_a_local_file_refuses_the_whole_request) {
    server.on("/upload/", CannedResponse::text(200, "stored"));
    // A `file` given as text is a path on this machine and is tested against the file scope, while
    // an array of numbers under the same key is the content itself, as in the second form below.
    const json file_by_path = {{"type", "File"}, {"file", "/etc/passwd"}};
    const json form = {{"type", "Form"},
                       {"payload", {{"comment", "hello"}, {"upload", file_by_path}}}};

    const auto refused =
        send({{"method", "POST"}, {"url", server.url("/upload/")}, {"body", form}});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.message(), "path not allowed on the configured scope: /etc/passwd");

    // The address is tested first: a refused address is reported even with a refused file.
    const auto outside = send({{"method", "POST"}, {"url", server.url("/upload")}, {"body", form}});
    ASSERT_FALSE(outside.ok());
    EXPECT_EQ(outside.message(), url_refusal + server.url("/upload"));
    EXPECT_TRUE(server.requests().empty());

    // The content comes along as numbers, so no file is touched and the form may go out. 104, 105,
    // 0 and 255 arrive as `hi`, a zero byte and 0xff. The search for them gives the length 4,
    // since a string made from the literal alone would end at the zero byte.
    const json file_by_bytes = {{"type", "File"},
                                {"file", {104, 105, 0, 255}},
                                {"fileName", "notes.bin"},
                                {"mime", "application/x-test"}};
    const json bytes_form = {{"type", "Form"},
                             {"payload", {{"comment", "hello"}, {"upload", file_by_bytes}}}};
    const auto sent =
        send({{"method", "POST"}, {"url", server.url("/upload/")}, {"body", bytes_form}});
    ASSERT_TRUE(sent.ok()) << sent.message();
    EXPECT_EQ((*sent)["data"], "stored");

    const auto requests = server.requests_to("/upload/");
    ASSERT_EQ(requests.size(), 1u);
    const auto& body = requests[0].body;
    // A File part makes the form multipart. The boundary is chosen when the request is built, so
    // only the text in front of it can be compared, and it has to stand at the very start.
    EXPECT_EQ(
        requests[0].header("Content-Type").value_or("").rfind("multipart/form-data; boundary=", 0),
        0u);
    EXPECT_NE(body.find("name=\"comment\"\r\n\r\nhello"), std::string::npos) << body;
    EXPECT_NE(body.find("name=\"upload\"; filename=\"notes.bin\""), std::string::npos) << body;
    EXPECT_NE(body.find("Content-Type: application/x-test"), std::string::npos) << body;
    EXPECT_NE(body.find(std::string("hi\0\xff", 4)), std::string::npos);
}

TEST_F(HttpClient, the_address_checked_is_the_one_that_goes_out) {
    server.on("/dir/", CannedResponse::text(200, "dir"));
    server.on("/dir/a%25b/", CannedResponse::text(200, "percent"));
    server.on("/dir/a%2Fb/", CannedResponse::text(200, "escape"));
    const std::string base = server.url("/dir/");
    // Once encoded, the value `x/` becomes `x%2F`, so the second address ends in F and is refused
    // even though the page's value ended with a slash; its fragment is gone from the checked text.
    // An empty query object adds no question mark, so `/dir/` stays as it is and is admitted.
    const struct {
        json options;
        std::string refused_as; // empty when admitted
        std::string target;     // what the server was asked for
    } cases[] = {
        // The query is part of the address that goes out, so it is checked with it.
        {{{"url", base}, {"query", {{"q", "x"}}}}, base + "?q=x", ""},
        {{{"url", base + "#frag"}, {"query", {{"q", "x/"}}}}, base + "?q=x%2F", ""},
        {{{"url", base}, {"query", json::object()}}, "", "/dir/"},
        // A `%` that starts no escape goes out as the escape of the percent sign, and that
        // is the text checked; a real escape is left as written.
        {{{"url", base + "a%b/"}}, "", "/dir/a%25b/"},
        {{{"url", base + "100%"}}, base + "100%25", ""},
        {{{"url", base + "a%2Fb/"}}, "", "/dir/a%2Fb/"},
    };
    for (const auto& c : cases) {
        // The server's record grows from row to row, so each row is measured against the count
        // before it: one more when admitted, unchanged when refused.
        const std::size_t before = server.requests().size();
        const auto answer = send(c.options);
        if (c.refused_as.empty()) {
            ASSERT_TRUE(answer.ok()) << c.options << ": " << answer.message();
            const auto requests = server.requests();
            ASSERT_EQ(requests.size(), before + 1) << c.options;
            EXPECT_EQ(requests.back().target, c.target);
            EXPECT_EQ((*answer)["url"],
                      "http://127.0.0.1:" + std::to_string(server.port()) + c.target);
        } else {
            ASSERT_FALSE(answer.ok()) << c.options;
            EXPECT_EQ(answer.message(), url_refusal + c.refused_as);
            EXPECT_EQ(server.requests().size(), before) << c.options;
        }
    }
}

TEST_F(HttpClient, form_parts_keep_the_page_order_for_the_refusal_and_the_body) {
    server.on("/form/", CannedResponse::text(200, "ok"));
    const auto file = [](const char* path) { return json{{"type", "File"}, {"file", path}}; };
    // One part given as bytes makes the form multipart, and that gives the body the `name=` texts
    // whose positions are compared below.
    const auto bytes = json{{"type", "File"}, {"file", {1}}, {"fileName", "z.bin"}};
    const struct {
        json payload;
        std::string refused; // empty when sent
    } cases[] = {
        // The bridge's page script sends [name, value] pairs in the page's order.
        {json::array({{"zeta", file("/etc/zeta")}, {"alpha", file("/etc/alpha")}}), "/etc/zeta"},
        // An object has lost the page's order by the time it is read; its names order it.
        {{{"zeta", file("/etc/zeta")}, {"alpha", file("/etc/alpha")}}, "/etc/alpha"},
        {json::array({{"zeta", "last"}, {"alpha", bytes}}), ""},
    };
    for (const auto& c : cases) {
        const auto answer = send({{"method", "POST"},
                                  {"url", server.url("/form/")},
                                  {"body", {{"type", "Form"}, {"payload", c.payload}}}});
        if (!c.refused.empty()) {
            ASSERT_FALSE(answer.ok()) << c.payload;
            EXPECT_EQ(answer.message(), "path not allowed on the configured scope: " + c.refused);
            continue;
        }
        ASSERT_TRUE(answer.ok()) << answer.message();
        const auto sent = server.requests_to("/form/");
        ASSERT_EQ(sent.size(), 1u);
        const auto& body = sent[0].body;
        // The pairs were given with zeta first, against the alphabet, so a body built from a
        // sorted map would put alpha first and fail here.
        EXPECT_LT(body.find("name=\"zeta\""), body.find("name=\"alpha\"")) << body;
    }
    // An entry that is not a pair of name and value fails the request, and the message has to say
    // what form was expected.
    const auto malformed = send({{"method", "POST"},
                                 {"url", server.url("/form/")},
                                 {"body", {{"type", "Form"}, {"payload", json::array({{"a"}})}}}});
    ASSERT_FALSE(malformed.ok());
    EXPECT_NE(malformed.message().find("pairs"), std::string::npos) << malformed.message();
}

TEST_F(HttpClient, get_sends_headers_and_escaped_query_and_reads_the_response) {
    server.on(
        "/items/",
        CannedResponse::text(
            200, "listed", {{"Content-Type", "text/plain"}, {"X-Part", "one"}, {"x-part", "two"}}));
    // The shipped patterns admit no address whose text ends in anything but `/`, and an encoded
    // query never does; a scope that admits any http address shows how the query goes out.
    HttpClientTable wide(scope_of({"http://*"}), ws::FileScope{});
    const auto answer = wide.request(*wide.create(json::object()),
                                     {{"url", server.url("/items/")},
                                      {"headers", {{"X-Token", "secret"}, {"X-Empty", ""}}},
                                      {"query", {{"q", "a b&c=d/é"}, {"n", "1"}}}});
    ASSERT_TRUE(answer.ok()) << answer.message();
    const json& response = *answer;
    EXPECT_EQ(response["status"], 200);
    EXPECT_EQ(response["ok"], true);
    // The json object keeps its names sorted, so `n` goes out before `q` although the request
    // lists `q` first. Values are escaped byte by byte: the space becomes %20, `&` %26, `=` %3D,
    // `/` %2F, and `é`, two bytes in UTF-8, becomes %C3%A9.
    EXPECT_EQ(response["url"], server.url("/items/?n=1&q=a%20b%26c%3Dd%2F%C3%A9"));
    EXPECT_EQ(response["headers"]["content-type"], "text/plain");
    // Header names reach the page in lower case, so `X-Part` and `x-part` are one header.
    // `headers` joins the values with a comma and a space, while `rawHeaders` keeps them apart and
    // in the order they came.
    EXPECT_EQ(response["headers"]["x-part"], "one, two");
    EXPECT_EQ(response["rawHeaders"]["x-part"], json({"one", "two"}));
    EXPECT_EQ(response["data"], "listed");

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/items/?n=1&q=a%20b%26c%3Dd%2F%C3%A9");
    EXPECT_EQ(requests[0].header("X-Token"), "secret");
    // A header with an empty value still has to be sent. Had it been left out, this would be an
    // empty optional and not an empty text.
    EXPECT_EQ(requests[0].header("X-Empty"), "");
    EXPECT_TRUE(requests[0].body.empty());
}

TEST_F(HttpClient, bodies_are_sent_with_their_content_type) {
    server.on("/sink/", CannedResponse::text(201, "{\"saved\":true}"));
    const struct {
        const char* method;
        json body;
        json headers;
        // Without a header from the page the type follows from the kind of body. A Content-Type
        // the page sets itself wins, as the second row shows with its own JSON type.
        std::string content_type;
        // JSON goes out without spaces and with its names sorted, so `s` comes before `x`. A form
        // without a File part is urlencoded: `1 2` becomes `1+2`, and `x&y=é` becomes
        // `x%26y%3D%C3%A9`, so that the `&` and `=` inside a value cannot be taken for separators.
        // A part may be a plain text or an object of type Text.
        std::string sent;
    } cases[] = {
        {"POST",
         {{"type", "Json"}, {"payload", {{"x", {1, 2}}, {"s", "é"}}}},
         json::object(),
         "application/json",
         R"({"s":"é","x":[1,2]})"},
        {"POST",
         {{"type", "Json"}, {"payload", {{"x", 1}}}},
         {{"Content-Type", "application/vnd.test+json"}},
         "application/vnd.test+json",
         R"({"x":1})"},
        {"PUT",
         {{"type", "Text"}, {"payload", "plain words"}},
         json::object(),
         "text/plain;charset=UTF-8",
         "plain words"},
        {"PATCH",
         {{"type", "Bytes"}, {"payload", {0, 1, 254, 255}}},
         json::object(),
         "application/octet-stream",
         std::string("\x00\x01\xfe\xff", 4)},
        {"POST",
         {{"type", "Form"},
          {"payload", {{"a", "1 2"}, {"b", {{"type", "Text"}, {"value", "x&y=é"}}}}}},
         json::object(),
         "application/x-www-form-urlencoded",
         "a=1+2&b=x%26y%3D%C3%A9"},
    };
    for (const auto& c : cases) {
        const auto answer = send({{"method", c.method},
                                  {"url", server.url("/sink/")},
                                  {"headers", c.headers},
                                  {"body", c.body},
                                  {"responseType", 1}});
        ASSERT_TRUE(answer.ok()) << c.body << ": " << answer.message();
        EXPECT_EQ((*answer)["status"], 201);
        EXPECT_EQ((*answer)["data"], json({{"saved", true}}));

        const auto requests = server.requests();
        ASSERT_FALSE(requests.empty());
        // The rows share one path, so the newest record is the one that belongs to this row.
        const auto& got = requests.back();
        EXPECT_EQ(got.method, c.method);
        EXPECT_EQ(got.header("Content-Type"), c.content_type) << c.body;
        EXPECT_EQ(got.body, c.sent);
        EXPECT_EQ(got.header("Content-Length"), std::to_string(c.sent.size()));
    }
}

TEST_F(HttpClient, any_token_is_a_method_and_a_bodiless_post_says_so) {
    server.on("/cache/", CannedResponse::text(200, ""));
    ASSERT_TRUE(send({{"method", "PURGE"}, {"url", server.url("/cache/")}}).ok());
    ASSERT_TRUE(send({{"method", "POST"}, {"url", server.url("/cache/")}}).ok());
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "PURGE");
    EXPECT_EQ(requests[1].method, "POST");
    // A POST without a body states a length of 0, because a server may turn down a POST that gives
    // no length. It names no content type, as there is no content to describe.
    EXPECT_EQ(requests[1].header("Content-Length"), "0");
    EXPECT_EQ(requests[1].header("Content-Type"), std::nullopt);
}

TEST_F(HttpClient, response_types_shape_the_data) {
    const struct {
        // Some literals are split in two because a hex escape runs on for as long as hex digits
        // follow: written in one piece, the `b` after `\xff` would be read as part of the number.
        std::string body;
        // 1 parses the body as JSON, and an empty body gives null. 2 reads it as UTF-8 and puts
        // U+FFFD, the bytes EF BF BD, in place of what is malformed. 3 hands over the bytes as
        // they came.
        int response_type;
        // The number of replacements follows how far a sequence was valid. E2 82 is a proper start
        // that `z` cuts short, so it counts once, as does F0 9F 98 at the end of the body. ED
        // cannot be followed by A0, so ED, A0 and 80 count one each, and C0 can start nothing, so
        // C0 AF gives two.
        json data;
    } cases[] = {
        {R"({"a":[1,"é"]})", 1, {{"a", {1, "é"}}}},
        {"", 1, nullptr},
        {"héllo", 2, "héllo"},
        {"a\xff"
         "b",
         2,
         "a\xEF\xBF\xBD"
         "b"},
        {"a\xE2\x82z", 2, "a\xEF\xBF\xBDz"}, // one replacement for a cut sequence
        {"\xED\xA0\x80!", 2,
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD!"},   // a surrogate is three bad bytes
        {"\xC0\xAF", 2, "\xEF\xBF\xBD\xEF\xBF\xBD"}, // overlong
        {"ends in \xF0\x9F\x98", 2, "ends in \xEF\xBF\xBD"},
        {std::string("\x00\x7f\x80\xff", 4), 3, {0, 127, 128, 255}},
    };
    int index = 0;
    for (const auto& c : cases) {
        const std::string path = "/body/" + std::to_string(index++) + "/";
        server.on(path, CannedResponse::text(200, c.body));
        const auto answer = send({{"url", server.url(path)}, {"responseType", c.response_type}});
        ASSERT_TRUE(answer.ok()) << path << ": " << answer.message();
        // As the page receives it: bytes leave the client beside the text, which says where
        // they go.
        ws::Answer whole{true, *answer};
        std::vector<ws::AnswerBytes> bytes;
        const json page = json::parse(ws::answer_text(whole, bytes));
        if (c.response_type == 3) {
            // The place of the bytes in the value is left null, and `bytes` lists for each block
            // the path of keys that leads there. Here that is one path with the single key `data`,
            // matching the one block in the vector.
            EXPECT_TRUE(page["value"]["data"].is_null()) << path;
            EXPECT_EQ(page["bytes"], json::array({json::array({"data"})})) << path;
            ASSERT_EQ(bytes.size(), 1u) << path;
            EXPECT_EQ(json(bytes[0]), c.data) << path;
        } else {
            EXPECT_EQ(page["value"]["data"], c.data) << path;
            EXPECT_FALSE(page.contains("bytes")) << path;
        }
    }
}

TEST_F(HttpClient, compressed_bodies_are_offered_and_decoded) {
    // The data contains zero bytes, so the length has to be given; from the literal alone the
    // string would stop at the first of them.
    const std::string gzipped(
        "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x2b\x2e\x2c\x4d\x4d\xad"
        "\x4a\x4d\x51\x48\xca\x4f\xa9\x04\x00\xc1\x36\xbc\x55\x0d\x00\x00\x00",
        33);
    server.on("/packed/", CannedResponse::text(200, gzipped, {{"Content-Encoding", "gzip"}}));
    const auto answer = send({{"url", server.url("/packed/")}});
    ASSERT_TRUE(answer.ok()) << answer.message();
    EXPECT_EQ((*answer)["data"], "squeezed body");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The test sets no headers, so this offer comes from the client itself. Having offered gzip on
    // its own, the client also has to undo it, since the page asked for text and knows nothing of
    // the packing.
    EXPECT_NE(requests[0].header("Accept-Encoding").value_or("").find("gzip"), std::string::npos);
}

TEST_F(HttpClient, body_that_is_not_json_fails_a_json_request) {
    server.on("/html/", CannedResponse::text(200, "<html>not json</html>"));
    // A hundred thousand brackets that are never closed are broken JSON too, and they also show
    // that very deep nesting ends in an error message and not in an exhausted stack.
    server.on("/deep/", CannedResponse::text(200, std::string(100000, '[')));
    for (const char* path : {"/html/", "/deep/"}) {
        const auto answer = send({{"url", server.url(path)}, {"responseType", 1}});
        ASSERT_FALSE(answer.ok()) << path;
        EXPECT_NE(answer.message().find("JSON"), std::string::npos) << answer.message();
    }
}

TEST_F(HttpClient, error_statuses_are_answers_not_failures) {
    server.on("/missing/", CannedResponse::text(404, "gone"));
    const auto answer = send({{"url", server.url("/missing/")}});
    // The result tells whether an answer arrived at all, and the `ok` inside it tells what the
    // status says. A 404 therefore gives a successful result whose `ok` is false and whose body is
    // still handed over.
    ASSERT_TRUE(answer.ok()) << answer.message();
    EXPECT_EQ((*answer)["status"], 404);
    EXPECT_EQ((*answer)["ok"], false);
    EXPECT_EQ((*answer)["data"], "gone");
}

TEST_F(HttpClient, malformed_requests_are_rejected_before_anything_is_sent) {
    const std::string url = server.url("/any/");
    // Each message has to name the part at fault. Sent as written, the space in `GE T` would break
    // up the request line and the line break in the `X-A` value would add a header of its own, so
    // both are refused rather than repaired. 256 is the first number that no longer fits a byte.
    const struct {
        json options;
        const char* names;
    } cases[] = {
        {json::object(), "url"},
        {{{"url", 7}}, "url"},
        {{{"url", url}, {"method", "GE T"}}, "method"},
        {{{"url", url}, {"method", ""}}, "method"},
        {{{"url", url}, {"headers", {{"X-A", 1}}}}, "X-A"},
        {{{"url", url}, {"headers", {{"X-A", "v\r\nX-Injected: 1"}}}}, "X-A"},
        {{{"url", url}, {"headers", {{"Bad Name", "v"}}}}, "header name"},
        {{{"url", url}, {"query", {{"q", 1}}}}, "q"},
        {{{"url", url}, {"body", {{"type", "Bytes"}, {"payload", {1, 256}}}}}, "0-255"},
        {{{"url", url}, {"body", {{"type", "Bytes"}, {"payload", "text"}}}}, "0-255"},
        {{{"url", url}, {"body", {{"type", "Xml"}, {"payload", ""}}}}, "Xml"},
        {{{"url", url}, {"body", {{"type", "Form"}, {"payload", {{"f", 3}}}}}}, "form part f"},
        {{{"url", url}, {"body", {{"type", "Form"}, {"payload", {{"f", {{"type", "File"}}}}}}}},
         "form part f"},
        {{{"url", url}, {"timeout", "soon"}}, "timeout"},
        {{{"url", url}, {"responseType", 4}}, "responseType"},
    };
    for (const auto& c : cases) {
        const auto answer = send(c.options);
        ASSERT_FALSE(answer.ok()) << c.options;
        EXPECT_NE(answer.message().find(c.names), std::string::npos) << answer.message();
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpClient, request_time_out_ends_the_request_with_an_error) {
    server.on("/never/", CannedResponse::never());
    server.on("/slow/", CannedResponse::slow(std::chrono::seconds(30), "late"));
    // The limit holds for the whole request. `/never/` gives no answer, while `/slow/` holds back
    // its body for 30 seconds, so a limit that stopped counting once the response had begun would
    // miss the second.
    for (const char* path : {"/never/", "/slow/"}) {
        const auto answer = send({{"url", server.url(path)}, {"timeout", 200}});
        ASSERT_FALSE(answer.ok()) << path;
        EXPECT_NE(answer.message().find("timed out"), std::string::npos) << answer.message();
    }
}

// A server that sends interim answers without end, back to back or spaced out; each sends its
// final answer only after a time no request here should take, so a client that gives up too
// late shows it by getting that answer.
TEST_F(HttpClient, endless_interim_answers_end_the_request_with_an_error) {
    using std::chrono::milliseconds;
    const milliseconds lasting = std::chrono::seconds(20);
    server.on("/flood/", CannedResponse::interim_answers(milliseconds(0), lasting, "too late"));
    server.on("/paced/", CannedResponse::interim_answers(milliseconds(10), lasting, "too late"));
    server.on("/slow/", CannedResponse::interim_answers(milliseconds(200), lasting, "too late"));
    const std::string too_many = "the server sent more than 100 interim (1xx) responses";
    struct Case {
        const char* path;
        // When empty, the request carries no `timeout` option, and the row relies on the number of
        // interim answers to end it.
        std::optional<long> timeout_ms;
        std::string error;
    };
    // Back to back, more than 100 interim answers arrive well within 2000 ms, so the count is
    // reported and not the time. At 10 ms apart the limit is passed after about one second. At 200
    // ms apart that would take about 20 seconds, so the 600 ms time limit comes first.
    const Case cases[] = {
        {"/flood/", 2000, too_many},
        {"/flood/", std::nullopt, too_many},
        {"/paced/", std::nullopt, too_many},
        {"/slow/", 600, "Operation timed out after 600 milliseconds"},
    };
    for (const Case& c : cases) {
        json options = {{"url", server.url(c.path)}};
        if (c.timeout_ms)
            options["timeout"] = *c.timeout_ms;
        const auto answer = send(options);
        // The streamed text is evaluated only when the assertion fails, and that is when the
        // answer does hold a value, so reading it through the arrow is valid here.
        ASSERT_FALSE(answer.ok()) << options << " got " << answer->dump();
        EXPECT_EQ(answer.message(), c.error) << options;
    }
}

TEST_F(HttpClient, connect_time_out_covers_the_tls_handshake_and_not_the_answer) {
    // A plain HTTP server never answers a TLS greeting, so the https connection never stands.
    const std::string tls_url = "https://127.0.0.1:" + std::to_string(server.port()) + "/";
    // The port is open, so the TCP connection itself succeeds at once. A limit that covered no
    // more than that would already be met, and the request would go on waiting for the handshake.
    const auto stalled = table.request(new_client({{"connectTimeout", 200}}), {{"url", tls_url}});
    ASSERT_FALSE(stalled.ok());
    EXPECT_EQ(stalled.message(), "Connection timed out after 200 milliseconds");

    // Once connected, a slow answer is no longer the connection's concern.
    server.on("/late/", CannedResponse::slow(std::chrono::milliseconds(500), "late"));
    const auto late =
        table.request(new_client({{"connectTimeout", 200}}), {{"url", server.url("/late/")}});
    ASSERT_TRUE(late.ok()) << late.message();
    EXPECT_EQ((*late)["data"], "late");
}

TEST_F(HttpClient, refused_connection_is_answered_with_the_network_failure) {
    const auto answer = send({{"url", "http://127.0.0.1:" + std::to_string(closed_port()) + "/"}});
    ASSERT_FALSE(answer.ok());
    // Leaving out the first letter lets the check accept both `Connect` and `connect`.
    EXPECT_NE(answer.message().find("onnect"), std::string::npos) << answer.message();
}

TEST_F(HttpClient, redirects_inside_the_scope_are_followed) {
    server.on("/old/", CannedResponse::redirect(302, "/new/"));
    server.on("/new/", CannedResponse::text(200, "moved here"));
    const auto answer = send({{"url", server.url("/old/")}, {"headers", {{"Authorization", "t"}}}});
    ASSERT_TRUE(answer.ok()) << answer.message();
    // The page is told the address that was reached in the end, not the one it asked for. The
    // redirect named only the path `/new/`, which is resolved against the address of the first
    // request.
    EXPECT_EQ((*answer)["url"], server.url("/new/"));
    EXPECT_EQ((*answer)["status"], 200);
    EXPECT_EQ((*answer)["data"], "moved here");
    const auto followed = server.requests_to("/new/");
    ASSERT_EQ(followed.size(), 1u);
    EXPECT_EQ(followed[0].header("Authorization"), "t"); // same origin keeps credentials
}

TEST_F(HttpClient, redirect_outside_the_scope_fails_without_following) {
    // A redirect's target passes the same scope check as a first address, and a target given as a
    // path is reported as the full address it resolves to. `/secret.txt` has a canned answer, so
    // that following the redirect would work and show up in the server's record.
    server.on("/to-file/", CannedResponse::redirect(301, "/secret.txt"));
    server.on("/to-ftp/", CannedResponse::redirect(302, "ftp://127.0.0.1/pub/"));
    server.on("/secret.txt", CannedResponse::text(200, "secret"));
    const struct {
        const char* path;
        std::string refused_as;
    } cases[] = {
        {"/to-file/", server.url("/secret.txt")},
        {"/to-ftp/", "ftp://127.0.0.1/pub/"},
    };
    for (const auto& c : cases) {
        const auto answer = send({{"url", server.url(c.path)}});
        ASSERT_FALSE(answer.ok()) << c.path;
        EXPECT_EQ(answer.message(), url_refusal + c.refused_as);
    }
    EXPECT_TRUE(server.requests_to("/secret.txt").empty());
}

TEST_F(HttpClient, redirect_limit_comes_from_the_client_options) {
    server.on("/loop/", CannedResponse::redirect(302, "/loop/"));
    const auto limited =
        table.request(new_client({{"maxRedirections", 2}}), {{"url", server.url("/loop/")}});
    ASSERT_FALSE(limited.ok());
    EXPECT_NE(limited.message().find("redirect"), std::string::npos) << limited.message();
    EXPECT_EQ(server.requests_to("/loop/").size(), 3u); // the first request and two redirects

    // With no redirections allowed, the page gets the redirect itself.
    const auto unfollowed =
        table.request(new_client({{"maxRedirections", 0}}), {{"url", server.url("/loop/")}});
    ASSERT_TRUE(unfollowed.ok()) << unfollowed.message();
    EXPECT_EQ((*unfollowed)["status"], 302);
    EXPECT_EQ((*unfollowed)["headers"]["location"], "/loop/");
    // The record still holds the three requests of the limited client, and this client adds a
    // single one because it does not follow the redirect.
    EXPECT_EQ(server.requests_to("/loop/").size(), 4u);
}

TEST_F(HttpClient, redirected_post_keeps_its_body_only_for_307_and_308) {
    server.on("/see-other/", CannedResponse::redirect(303, "/landing/"));
    server.on("/temporary/", CannedResponse::redirect(307, "/landing/"));
    server.on("/landing/", CannedResponse::text(200, "landed"));
    // A 303 asks for the result with a GET, so the body is dropped on the way. A 307 asks for the
    // same request again at the new address, so method and body are both repeated.
    const struct {
        const char* path;
        const char* method;
        std::string body;
    } cases[] = {
        {"/see-other/", "GET", ""},
        {"/temporary/", "POST", R"({"n":1})"},
    };
    for (const auto& c : cases) {
        const auto answer = send({{"method", "POST"},
                                  {"url", server.url(c.path)},
                                  {"body", {{"type", "Json"}, {"payload", {{"n", 1}}}}}});
        ASSERT_TRUE(answer.ok()) << answer.message();
        const auto landed = server.requests_to("/landing/");
        ASSERT_FALSE(landed.empty());
        EXPECT_EQ(landed.back().method, c.method) << c.path;
        EXPECT_EQ(landed.back().body, c.body) << c.path;
        // The content type describes the body, so it has to disappear together with it and stay
        // when the body stays.
        EXPECT_EQ(landed.back().header("Content-Type").has_value(), !c.body.empty()) << c.path;
    }
}

TEST_F(HttpClient, dropping_a_client_lets_its_request_under_way_finish) {
    server.on("/slow/", CannedResponse::slow(std::chrono::milliseconds(300), "finished"));
    const auto client = new_client();
    auto pending = std::async(std::launch::async, [&] {
        return table.request(client, {{"url", server.url("/slow/")}});
    });
    // Waits until the server has seen the request, so that the drop falls between the request and
    // its answer, which takes 300 ms. Dropping earlier could remove the client before the request
    // had found it.
    while (server.requests().empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(table.drop(client).ok());
    const auto answer = pending.get();
    ASSERT_TRUE(answer.ok()) << answer.message();
    EXPECT_EQ((*answer)["data"], "finished");
}

TEST_F(HttpClient, concurrent_requests_each_get_their_own_answer) {
    constexpr int workers = 8;
    for (int i = 0; i < workers; ++i)
        server.on("/worker/" + std::to_string(i) + "/",
                  CannedResponse::text(200, "answer " + std::to_string(i)));
    const auto shared_client = new_client();
    // A future from std::async waits for its thread when it is destroyed. Even when an ASSERT
    // leaves the test early, no worker is left using the locals it holds by reference.
    std::vector<std::future<ws::Result<json>>> answers;
    for (int i = 0; i < workers; ++i) {
        // `i` is taken by value because the loop changes it while the workers run; the rest
        // outlives them and is taken by reference.
        answers.push_back(std::async(std::launch::async, [&, i] {
            // Clients come and go on other threads while the shared one is in use.
            const auto own = table.create(json::object());
            auto answer = table.request(
                shared_client, {{"url", server.url("/worker/" + std::to_string(i) + "/")}});
            if (own.ok())
                (void)table.drop(*own);
            return answer;
        }));
    }
    for (int i = 0; i < workers; ++i) {
        const auto answer = answers[i].get();
        ASSERT_TRUE(answer.ok()) << answer.message();
        EXPECT_EQ((*answer)["data"], "answer " + std::to_string(i));
    }
    // Each worker dropped the client it had made, so the shared one is all that is left.
    EXPECT_EQ(table.size(), 1u);
}

TEST_F(HttpClient, a_client_keeps_its_connection_for_its_next_requests) {
    // A connection can be used again only if the server leaves it open after an answer, so this
    // has to be set before the first request.
    server.keep_connections_open();
    server.on("/again/", CannedResponse::text(200, "again"));
    const auto client = new_client();
    for (int i = 0; i < 5; ++i) {
        const auto answer = table.request(client, {{"url", server.url("/again/")}});
        ASSERT_TRUE(answer.ok()) << answer.message();
        EXPECT_EQ((*answer)["data"], "again");
    }
    // The five requests ran one after another, each finding the connection of the one before it
    // free.
    EXPECT_EQ(server.connections(), 1u);
    // Another client has connections of its own.
    ASSERT_TRUE(table.request(new_client(), {{"url", server.url("/again/")}}).ok());
    EXPECT_EQ(server.connections(), 2u);
}

class HttpClientWithSmallCap : public HttpClient {
protected:
    // 64 * 1024 is 65536, the number that the error message spells out, so a change here needs the
    // same change in the expected text.
    static constexpr std::size_t cap = 64 * 1024;
    HttpClientWithSmallCap() : HttpClient(cap) {}
};

TEST_F(HttpClientWithSmallCap, body_beyond_the_cap_fails_the_request) {
    using Length = CannedResponse::Length;
    // The limit is inclusive: a body of exactly `cap` bytes fits and one more byte fails. With a
    // declared length the excess can be seen from the response head, while without one it shows
    // only as the bytes come in, so both ways are tried on either side of the limit.
    const struct {
        const char* path;
        std::size_t size;
        Length length;
        bool fits;
    } cases[] = {
        {"/exact/", cap, Length::declared, true},
        {"/exact-unannounced/", cap, Length::undeclared, true},
        {"/declared/", 4 * cap, Length::declared, false},
        {"/undeclared/", 4 * cap, Length::undeclared, false},
        {"/one-more/", cap + 1, Length::undeclared, false},
    };
    for (const auto& c : cases) {
        server.on(c.path, CannedResponse::large(c.size, c.length));
        const auto answer = send({{"url", server.url(c.path)}, {"responseType", 3}});
        if (c.fits) {
            ASSERT_TRUE(answer.ok()) << c.path << ": " << answer.message();
            // With `responseType` 3 the data is a binary value in the json and not an array of
            // numbers, so its size is the number of bytes received.
            EXPECT_EQ((*answer)["data"].get_binary().size(), c.size);
        } else {
            ASSERT_FALSE(answer.ok()) << c.path;
            EXPECT_EQ(answer.message(), "response body exceeds 65536 bytes") << c.path;
        }
    }
}

// Waits up to 10 s for the condition, polling.
bool eventually(const std::function<bool()>& condition) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The condition is tested before the clock, so one that already holds returns without
    // sleeping. The steady clock keeps the 10 seconds right even when the system time is changed.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

TEST_F(HttpClient, a_gone_pages_requests_are_cancelled_and_their_connections_closed) {
    server.on("/never/", CannedResponse::never());
    server.on("/late-body/", CannedResponse::slow(std::chrono::seconds(5), "late"));
    server.on("/slow/", CannedResponse::slow(std::chrono::milliseconds(300), "other page"));
    server.on("/fine/", CannedResponse::text(200, "fine"));
    const auto client = new_client();
    std::mutex mutex;
    std::map<std::string, std::vector<std::string>> answers; // by window, "ok" or the failure
    // table.send() answers through a callback, which may run on another thread while the test goes
    // on, so `answers` is touched only under the mutex. `window` is copied into the callback
    // because the reference parameter is gone by the time the answer comes.
    auto send_for = [&](const std::string& window, const char* path, int times = 1) {
        for (int i = 0; i < times; ++i)
            table.send(client, {{"url", server.url(path)}, {"responseType", 3}},
                       [&, window](ws::Result<json> answer) {
                           std::lock_guard lock(mutex);
                           answers[window].push_back(answer.ok() ? "ok" : answer.message());
                       },
                       window);
    };
    auto answered = [&](const std::string& window) {
        std::lock_guard lock(mutex);
        return answers[window].size();
    };
    // More than may run at once: the last of the page's requests wait for their turn.
    send_for("main", "/late-body/"); // its head comes at once, its body only later
    send_for("main", "/never/", ws::core::http::max_transfers + 5);
    send_for("other", "/slow/");
    // Waits until the places for running transfers are taken. Cancelling earlier could catch
    // requests that had not gone out yet, and the counts of connections and of `/never/` requests
    // below would be lower.
    ASSERT_TRUE(eventually([&] { return server.requests().size() >= ws::core::http::max_transfers; }));

    // Cancelling covers the requests the window has at this moment and does not bar its name, so
    // the request sent next under the same name is answered. The window then has max_transfers + 7
    // answers: max_transfers + 5 for `/never/`, one for `/late-body/` and one for `/fine/`. All
    // but the last are cancelled.
    table.cancel_requests_of("main");
    send_for("main", "/fine/"); // the window's next page
    ASSERT_TRUE(eventually([&] { return answered("main") == ws::core::http::max_transfers + 7; }));
    ASSERT_TRUE(eventually([&] { return answered("other") == 1; }));
    // The lock is held to the end of the test. answered() takes the same mutex, which is not
    // recursive, so it must not be called from here on.
    std::lock_guard lock(mutex);
    const std::vector<std::string>& main = answers["main"];
    EXPECT_EQ(std::count(main.begin(), main.end(), ws::core::http::cancelled_text),
              ws::core::http::max_transfers + 6);
    EXPECT_EQ(std::count(main.begin(), main.end(), "ok"), 1);
    // Every connection the page's requests held is closed; the queued ones never went out.
    EXPECT_TRUE(eventually([&] { return server.hang_ups() == ws::core::http::max_transfers - 1; }));
    // `/late-body/` was sent first and took one of the places, which left max_transfers - 1 for
    // `/never/`. The other six were still waiting when the page went.
    EXPECT_EQ(server.requests_to("/never/").size(), ws::core::http::max_transfers - 1);
    EXPECT_EQ(answers["other"], std::vector<std::string>{"ok"});
}

TEST_F(HttpClient, the_connections_a_burst_leaves_idle_are_closed_once_it_is_over) {
    // Each kept connection holds its own copy of the system's trusted certificates; a burst's
    // many are let go, a few requests at a time keep theirs for the next ones.
    server.keep_connections_open();
    server.on("/a/", CannedResponse::slow(std::chrono::milliseconds(200), "a"));
    const auto client = new_client();
    // Starts `count` requests on threads of their own and returns once all are answered. Each
    // answer takes 200 ms, so the requests overlap and cannot take turns on one connection.
    auto send_together = [&](std::size_t count) {
        std::vector<std::future<ws::Result<json>>> answers;
        for (std::size_t i = 0; i < count; ++i)
            answers.push_back(std::async(std::launch::async, [&] {
                return table.request(client, {{"url", server.url("/a/")}});
            }));
        for (auto& answer : answers)
            ASSERT_TRUE(answer.get().ok());
    };
    send_together(2);
    // That nothing happens cannot be polled for, so the test gives the client half a second in
    // which a wrongly closed connection would show.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(server.idle_closes(), 0u);

    send_together(ws::core::http::burst_transfers);
    // Both numbers count from the start of the server, the connections of the first two requests
    // included, so they are equal only when none is left open.
    EXPECT_TRUE(eventually([&] { return server.idle_closes() == server.connections(); }))
        << server.idle_closes() << " of " << server.connections() << " connections closed";
    // Overlapping requests need a connection each, but the two left from the first round may be
    // used again, so only the lower bound is certain.
    EXPECT_GE(server.connections(), ws::core::http::burst_transfers);
    // The client goes on with new connections.
    ASSERT_TRUE(table.request(client, {{"url", server.url("/a/")}}).ok());
}

// Bodies in flight beyond what the table may hold at once wait their turn and all arrive.
class HttpClientWithSmallBudget : public HttpClient {
protected:
    // 1 << 20 is 1048576 bytes. It serves as the largest body allowed, which each body here meets
    // exactly, and a quarter of it, 262144 bytes, is the budget for bodies in flight. One body
    // alone is thus four times the budget, so a rule that made a body wait until all of it had
    // room would never let one through.
    static constexpr std::size_t body = 1 << 20;
    HttpClientWithSmallBudget() : HttpClient(body, body / 4) {}
};

TEST_F(HttpClientWithSmallBudget, bodies_beyond_the_budget_wait_their_turn_and_all_arrive) {
    // With no length announced, the client cannot tell beforehand how much of the budget a body
    // will need.
    server.on("/large/", CannedResponse::large(body, CannedResponse::Length::undeclared));
    const auto client = new_client();
    std::vector<std::future<ws::Result<json>>> answers;
    for (int i = 0; i < 8; ++i)
        answers.push_back(std::async(std::launch::async, [&] {
            return table.request(client, {{"url", server.url("/large/")}, {"responseType", 3}});
        }));
    // Eight bodies come to 8 MiB against a budget of 256 KiB. A request that waits for its turn
    // must neither fail nor lose part of its body, so each one is checked for its full size.
    for (auto& pending : answers) {
        const auto answer = pending.get();
        ASSERT_TRUE(answer.ok()) << answer.message();
        EXPECT_EQ((*answer)["data"].get_binary().size(), body);
    }
}

} // namespace
