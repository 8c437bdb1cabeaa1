// Reading typed values out of page-supplied JSON, with descriptions of each mismatch.
#pragma once

#include "windowshell/result.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace ws {

// True when the JSON text nests arrays and objects no deeper than `limit` levels. The JSON
// library copies and writes values recursively, so text from outside is checked before it is
// parsed, lest a deep value run a thread out of stack later.
bool json_nesting_within(std::string_view text, int limit);

// Names a JSON value as mismatch messages show it, e.g. `integer `5``, `string "x"`, `null`.
std::string describe_json(const nlohmann::json& value);

// The wording follows a JSON reader's, so that a page developer sees at once what was wrong:
// "invalid type: <value>, expected <what>" for a value of the wrong kind, and
// "invalid value: <value>, expected <what>" for one of the right kind out of its range.
Error invalid_type(const nlohmann::json& value, std::string_view expected);
Error invalid_value(const nlohmann::json& value, std::string_view expected);

// The readers of one value. Null and every other type are mismatches.
Result<std::string> read_string(const nlohmann::json& value);
Result<bool> read_bool(const nlohmann::json& value);
// Any JSON number, integers included.
Result<double> read_number(const nlohmann::json& value);

// An integer that fits `Int`, written as an integer; `expected` names the type in mismatches.
template <typename Int>
Result<Int> read_integer(const nlohmann::json& value, std::string_view expected) {
    using Limits = std::numeric_limits<Int>;
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(Limits::max()))
            return invalid_value(value, expected);
        return static_cast<Int>(n);
    }
    if (value.is_number_integer()) {
        // Parsed text stores only negative integers as signed, but values built in code may be
        // positive too, so both bounds are checked.
        const auto n = value.get<std::int64_t>();
        const bool in_range =
            n < 0 ? Limits::is_signed && n >= static_cast<std::int64_t>(Limits::min())
                  : static_cast<std::uint64_t>(n) <= static_cast<std::uint64_t>(Limits::max());
        if (!in_range)
            return invalid_value(value, expected);
        return static_cast<Int>(n);
    }
    return invalid_type(value, expected);
}

Result<std::int32_t> read_i32(const nlohmann::json& value);
Result<std::uint32_t> read_u32(const nlohmann::json& value);
Result<std::uint64_t> read_u64(const nlohmann::json& value);

template <typename T> using JsonReader = Result<T> (*)(const nlohmann::json&);

// The named fields of one argument object. A mismatch names its field: "… for `key`". A null
// stands for "no fields", as pages may send a call without arguments.
class JsonFields {
public:
    // `name` is what the object is called in the mismatch when it is neither null nor an object.
    static Result<JsonFields> of(const nlohmann::json& value, std::string_view name) {
        if (value.is_null())
            return JsonFields(nullptr);
        if (!value.is_object())
            return field_error(invalid_type(value, "an object").message, name);
        return JsonFields(&value);
    }

    // The field as sent, null included; nothing when it is absent.
    const nlohmann::json* find(std::string_view key) const {
        if (!m_object)
            return nullptr;
        auto it = m_object->find(key);
        return it == m_object->end() ? nullptr : &*it;
    }
    // Optional fields take null as absent.
    const nlohmann::json* find_set(std::string_view key) const {
        const nlohmann::json* value = find(key);
        return value && !value->is_null() ? value : nullptr;
    }

    template <typename T> Result<T> required(std::string_view key, JsonReader<T> read) const {
        const nlohmann::json* value = find(key);
        if (!value)
            return missing_field(key);
        return of_field(read(*value), key);
    }

    template <typename T>
    Result<std::optional<T>> optional(std::string_view key, JsonReader<T> read) const {
        const nlohmann::json* value = find_set(key);
        if (!value)
            return std::optional<T>{};
        WS_TRY(read_value, of_field(read(*value), key));
        return std::optional<T>(std::move(read_value).value());
    }

    // "missing field `key`"
    static Error missing_field(std::string_view key);
    // Names the field in a reader's mismatch.
    static Error field_error(const std::string& message, std::string_view key);
    template <typename T> static Result<T> of_field(Result<T> read, std::string_view key) {
        if (!read)
            return field_error(read.message(), key);
        return read;
    }

private:
    explicit JsonFields(const nlohmann::json* object) : m_object(object) {}
    const nlohmann::json* m_object;
};

} // namespace ws
