#pragma once

#include <string>
#include <string_view>

namespace zarvi::base {

// Full Unicode lower-case mapping of UTF-8 text (one code point may become
// several; a capital sigma at the end of a word becomes the final sigma).
// Invalid sequences become U+FFFD.
std::string to_lower_full(std::string_view utf8);

// The text without leading and trailing White_Space characters.
std::string_view trim_white_space(std::string_view utf8);

// Whether the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text, each maximal invalid sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace zarvi::base
