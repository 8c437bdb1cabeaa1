#include "windowshell/json_reader.h"

#include <limits>

namespace ws {

using nlohmann::json;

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

std::string type_mismatch(const json& value, const char* expected) {
    return "invalid type: " + describe_json(value) + ", expected " + expected;
}

Result<std::string> read_string(const json& value) {
    if (!value.is_string())
        return error(type_mismatch(value, "a string"));
    return value.get<std::string>();
}

Result<std::int32_t> read_i32(const json& value) {
    constexpr auto low = std::numeric_limits<std::int32_t>::min();
    constexpr auto high = std::numeric_limits<std::int32_t>::max();
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        auto n = value.get<std::int64_t>();
        if (n >= low && n <= high)
            return static_cast<std::int32_t>(n);
        return error("invalid value: " + describe_json(value) + ", expected i32");
    }
    if (value.is_number_unsigned()) {
        auto n = value.get<std::uint64_t>();
        if (n <= static_cast<std::uint64_t>(high))
            return static_cast<std::int32_t>(n);
        return error("invalid value: " + describe_json(value) + ", expected i32");
    }
    return error(type_mismatch(value, "i32"));
}

Result<std::optional<std::int32_t>> read_optional_i32(const json& value) {
    if (value.is_null())
        return std::optional<std::int32_t>{};
    auto n = read_i32(value);
    if (!n)
        return Error{n.message()};
    return std::optional<std::int32_t>{*n};
}

} // namespace ws
