#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace zarvi::control {

// One frame, [join_ref, ref, topic, event, payload], as compact JSON with
// object keys in ascending byte order; a missing join_ref is written as null.
// Text that is not valid UTF-8 is written with U+FFFD in place of the bad bytes.
std::string frame_text(std::optional<std::string_view> join_ref, std::string_view ref, std::string_view topic,
                       std::string_view event, const nlohmann::json& payload);

}  // namespace zarvi::control
