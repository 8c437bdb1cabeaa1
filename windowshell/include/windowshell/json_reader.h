// Reading typed values out of page-supplied JSON, with descriptions of each mismatch.
#pragma once

#include "windowshell/result.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ws {

// True when the JSON text nests arrays and objects no deeper than `limit` levels. The JSON
// library copies and writes values recursively, so text from outside is checked before it is
// parsed, lest a deep value run a thread out of stack later.
bool json_nesting_within(std::string_view text, int limit);

// Names a JSON value as mismatch messages show it, e.g. `integer `5``, `string "x"`, `null`.
std::string describe_json(const nlohmann::json& value);

// "invalid type: <value>, expected <what>"
std::string type_mismatch(const nlohmann::json& value, const char* expected);

// A JSON string; null and every other type are mismatches.
Result<std::string> read_string(const nlohmann::json& value);
// A signed 32-bit integer written as an integer.
Result<std::int32_t> read_i32(const nlohmann::json& value);
// Like read_i32, with null meaning no value.
Result<std::optional<std::int32_t>> read_optional_i32(const nlohmann::json& value);

} // namespace ws
