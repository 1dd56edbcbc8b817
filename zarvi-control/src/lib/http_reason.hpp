#pragma once

#include <string_view>

namespace zarvi::control {

// The reason phrase of an HTTP status code as the standard registry of
// status codes names it, or "<unknown status code>" for a code it gives no
// phrase (the names some servers use for 444, 499 or 599 among them).
std::string_view http_reason_phrase(unsigned code);

}  // namespace zarvi::control
