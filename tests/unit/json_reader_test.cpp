#include "windowshell/json_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace {

using nlohmann::json;

// What a read gave, as one text: the value, or the message of its failure.
template <typename T> std::string outcome(const ws::Result<T>& read) {
    if (!read)
        return "error: " + read.message();
    return json(*read).dump();
}
template <typename T> std::string outcome(const ws::Result<std::optional<T>>& read) {
    if (!read)
        return "error: " + read.message();
    return *read ? json(**read).dump() : "null";
}

TEST(JsonReader, integers_keep_to_the_range_of_their_type) {
    struct Case {
        json value;
        std::string i32, u32, u64;
    };
    const Case cases[] = {
        {json::parse("2147483647"), "2147483647", "2147483647", "2147483647"},
        {json::parse("-2147483648"), "-2147483648",
         "error: invalid value: integer `-2147483648`, expected u32",
         "error: invalid value: "
         "integer `-2147483648`, expected u64"},
        {json::parse("2147483648"), "error: invalid value: integer `2147483648`, expected i32",
         "2147483648", "2147483648"},
        {json::parse("4294967296"), "error: invalid value: integer `4294967296`, expected i32",
         "error: invalid value: integer `4294967296`, expected u32", "4294967296"},
        {json::parse("18446744073709551615"),
         "error: invalid value: integer `18446744073709551615`, expected i32",
         "error: invalid value: integer `18446744073709551615`, expected u32",
         "18446744073709551615"},
        // Built in code, a positive integer is held as signed; its range is still checked.
        {json(std::int64_t{4'000'000'000}),
         "error: invalid value: integer `4000000000`, expected i32", "4000000000", "4000000000"},
        {json(7.0), "error: invalid type: floating point `7.0`, expected i32",
         "error: invalid type: floating point `7.0`, expected u32",
         "error: invalid type: floating point `7.0`, expected u64"},
        {json("7"), R"(error: invalid type: string "7", expected i32)",
         R"(error: invalid type: string "7", expected u32)",
         R"(error: invalid type: string "7", expected u64)"},
        {json(nullptr), "error: invalid type: null, expected i32",
         "error: invalid type: null, expected u32", "error: invalid type: null, expected u64"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(ws::read_integer<std::int32_t>(c.value, "i32")), c.i32) << c.value;
        EXPECT_EQ(outcome(ws::read_integer<std::uint32_t>(c.value, "u32")), c.u32) << c.value;
        EXPECT_EQ(outcome(ws::read_integer<std::uint64_t>(c.value, "u64")), c.u64) << c.value;
    }
}

TEST(JsonReader, fields_name_the_field_in_every_mismatch) {
    const json args = {{"text", 5}, {"gap", nullptr}, {"flag", true}};
    auto fields = ws::JsonFields::of(args, "args");
    ASSERT_TRUE(fields);

    EXPECT_EQ(outcome(fields->required("text", ws::read_string)),
              "error: invalid type: integer `5`, expected a string for `text`");
    EXPECT_EQ(outcome(fields->required("absent", ws::read_string)),
              "error: missing field `absent`");
    // A required field that is null was sent, and is a mismatch, not a missing field.
    EXPECT_EQ(outcome(fields->required("gap", ws::read_bool)),
              "error: invalid type: null, expected a boolean for `gap`");
    EXPECT_EQ(outcome(fields->required("flag", ws::read_bool)), "true");

    // An optional field takes null and absence alike as no value, and a mismatch as a failure.
    EXPECT_EQ(outcome(fields->optional("gap", ws::read_string)), "null");
    EXPECT_EQ(outcome(fields->optional("absent", ws::read_string)), "null");
    EXPECT_EQ(outcome(fields->optional("flag", ws::read_string)),
              "error: invalid type: boolean `true`, expected a string for `flag`");
}

TEST(JsonReader, argument_object_is_an_object_or_null) {
    auto none = ws::JsonFields::of(json(nullptr), "args");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->find("text"), nullptr);
    EXPECT_EQ(outcome(none->required("text", ws::read_string)), "error: missing field `text`");

    for (const json& value : {json::array({1}), json("{}"), json(0)}) {
        auto fields = ws::JsonFields::of(value, "args");
        ASSERT_FALSE(fields) << value;
        EXPECT_EQ(fields.message(),
                  "invalid type: " + ws::describe_json(value) + ", expected an object for `args`");
    }
}

} // namespace
