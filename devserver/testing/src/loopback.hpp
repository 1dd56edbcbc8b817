#pragma once

#include <cstdint>

#include "zarvi/base/error.hpp"

namespace zarvi::devserver::testing {

// A socket of the type connected to 127.0.0.1:port.
base::Result<int> connect_loopback(int socket_type, std::uint16_t port);

}  // namespace zarvi::devserver::testing
