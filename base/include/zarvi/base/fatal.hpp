#pragma once

#include <source_location>
#include <string_view>

namespace zarvi::base {

// Reports an unexpected failure (thread name, source location, message) on
// standard error and ends the process at once: no unwinding, no clean-up.
[[noreturn]] void fatal(std::string_view message, std::source_location where = std::source_location::current());

}  // namespace zarvi::base
