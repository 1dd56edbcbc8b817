#pragma once

#include <string_view>

#include "zarvi/base/error.hpp"

namespace zarvi::voice {

// "{call}: {libopus's text for the code}"; codes libopus does not define
// read as its unrecognised-code text.
base::Error opus_error(std::string_view call, int code);

}  // namespace zarvi::voice
