/*
 * Checks JSON text and values before they are used, and words the errors when they do not fit. The
 * nesting check works on raw text, so it can run before any parsing. The string, boolean and
 * number readers take parsed values and test the type first, because the library's own conversion
 * throws on a mismatch. Their errors are built on describe_json, so a refusal names both what was
 * found and what was expected.
 */
#include "windowshell/json_reader.h"

namespace ws {

using nlohmann::json;

// Needs no recursion, however deep the text is. Brackets inside strings do not count, and a
// backslash there hides the next character, so `\"` does not end the string. With limit 1, `[1]`
// passes and `[[1]]` fails at its second bracket.
bool json_nesting_within(std::string_view text, int limit) {
    int depth = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"')
            in_string = true;
        else if ((c == '[' || c == '{') && ++depth > limit)
            return false;
        else if (c == ']' || c == '}')
            --depth;
    }
    return true;
}

std::string describe_json(const json& value) {
    switch (value.type()) {
    case json::value_t::null:
        return "null";
    case json::value_t::boolean:
        return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
        return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case json::value_t::number_unsigned:
        return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case json::value_t::number_float:
        return "floating point `" + value.dump() + "`";
    case json::value_t::string:
        // Ill-formed UTF-8 is replaced here, since the default dump would throw while an error is
        // being worded.
        return "string " + value.dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::array:
        return "sequence";
    case json::value_t::object:
        return "map";
    case json::value_t::binary:
    case json::value_t::discarded:
        break;
    }
    return "value";
}

Error invalid_type(const json& value, std::string_view expected) {
    return error("invalid type: " + describe_json(value) + ", expected " + std::string(expected));
}

Error invalid_value(const json& value, std::string_view expected) {
    return error("invalid value: " + describe_json(value) + ", expected " + std::string(expected));
}

Result<std::string> read_string(const json& value) {
    if (!value.is_string())
        return invalid_type(value, "a string");
    return value.get<std::string>();
}

Result<bool> read_bool(const json& value) {
    if (!value.is_boolean())
        return invalid_type(value, "a boolean");
    return value.get<bool>();
}

// Integers are accepted too, so 3 reads as 3.0.
Result<double> read_number(const json& value) {
    if (!value.is_number())
        return invalid_type(value, "a number");
    return value.get<double>();
}

Result<std::int32_t> read_i32(const json& value) {
    return read_integer<std::int32_t>(value, "a signed 32-bit integer");
}

Result<std::uint32_t> read_u32(const json& value) {
    return read_integer<std::uint32_t>(value, "an unsigned 32-bit integer");
}

Result<std::uint64_t> read_u64(const json& value) {
    return read_integer<std::uint64_t>(value, "an unsigned 64-bit integer");
}

Error JsonFields::missing_field(std::string_view key) {
    return error("missing field `" + std::string(key) + "`");
}

Error JsonFields::field_error(const std::string& message, std::string_view key) {
    return error(message + " for `" + std::string(key) + "`");
}

} // namespace ws
