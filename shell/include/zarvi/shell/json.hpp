#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace zarvi::shell {

using Json = nlohmann::json;

// Describes a JSON value the way serde-style readers do in their messages:
// `string "3"`, `integer `-1``, `floating point `1.5``, `boolean `true``,
// `null`, `sequence`, `map`.
std::string describe_value(const Json& value);

// Compact JSON text; invalid UTF-8 in strings is replaced, never thrown on.
std::string to_json_text(const Json& value);

}  // namespace zarvi::shell
