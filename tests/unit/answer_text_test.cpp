// The text of an answer as the page script reads it, and the byte strings that go beside it.
#include "windowshell/command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using nlohmann::json;

// The vector is moved in, so the json value holds the caller's own buffer; the test on large
// bodies relies on that.
json bytes_of(std::vector<std::uint8_t> bytes) { return json::binary(std::move(bytes)); }

TEST(AnswerText, byte_strings_leave_the_text_and_their_places_are_named) {
    struct Case {
        const char* name;
        json value;
        json text;
        std::vector<ws::AnswerBytes> bytes;
    };
    // Every byte string becomes null in the text, and its path goes into "bytes" at the same index
    // as its contents in the vector. nlohmann::json keeps object keys sorted, so the nested case,
    // built with b before a, is written a first: path ["a","x"] goes with {1}, path ["b",1] with
    // {2}. The value itself has the empty path.
    const Case cases[] = {
        {"no bytes: the text alone",
         json{{"data", "text"}, {"n", 1}},
         {{"ok", true}, {"value", {{"data", "text"}, {"n", 1}}}},
         {}},
        {"a response's body",
         json{{"status", 200}, {"data", bytes_of({0, 255, 10})}},
         {{"ok", true}, {"value", {{"status", 200}, {"data", nullptr}}}, {"bytes", {{"data"}}}},
         {{0, 255, 10}}},
        {"an empty body is a byte string too",
         json{{"data", bytes_of({})}},
         {{"ok", true}, {"value", {{"data", nullptr}}}, {"bytes", {{"data"}}}},
         {{}}},
        {"several, nested in objects and arrays, in the order written",
         json{{"b", json::array({1, bytes_of({2})})}, {"a", {{"x", bytes_of({1})}}}},
         {{"ok", true},
          {"value", {{"a", {{"x", nullptr}}}, {"b", {1, nullptr}}}},
          {"bytes", json::array({json::array({"a", "x"}), json::array({"b", 1})})}},
         {{1}, {2}}},
        {"the value itself",
         bytes_of({7}),
         {{"ok", true}, {"value", nullptr}, {"bytes", json::array({json::array()})}},
         {{7}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ws::Answer answer{true, c.value};
        std::vector<ws::AnswerBytes> bytes;
        const std::string text = ws::answer_text(answer, bytes);
        // Parsing the text back compares structure, so spacing and the order of keys do not
        // matter.
        EXPECT_EQ(json::parse(text), c.text) << text;
        EXPECT_EQ(bytes, c.bytes);
    }
    ws::Answer refusal{false, json("no")};
    std::vector<ws::AnswerBytes> none;
    EXPECT_EQ(json::parse(ws::answer_text(refusal, none)), json({{"ok", false}, {"error", "no"}}));
    EXPECT_TRUE(none.empty());
}

TEST(AnswerText, a_large_body_is_moved_out_not_copied) {
    std::vector<std::uint8_t> body(1 << 20, 0x5a);
    // Taken before the move: a moved vector keeps its allocation, so finding the same address at
    // the end rules out a copy anywhere on the way.
    const std::uint8_t* buffer = body.data();
    ws::Answer answer{true, {{"data", bytes_of(std::move(body))}}};
    std::vector<ws::AnswerBytes> bytes;
    const std::string text = ws::answer_text(answer, bytes);
    ASSERT_EQ(bytes.size(), 1u);
    EXPECT_EQ(bytes[0].data(), buffer);
    EXPECT_LT(text.size(), 100u);
}

} // namespace
