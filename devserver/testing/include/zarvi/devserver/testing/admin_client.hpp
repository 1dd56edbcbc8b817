#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zarvi/base/error.hpp"

namespace zarvi::devserver::testing {

// Sends one command line to a devserver's admin port on loopback and gives
// the answer line without its newline.
base::Result<std::string> send_admin_command(std::uint16_t admin_port, std::string_view command);

}  // namespace zarvi::devserver::testing
