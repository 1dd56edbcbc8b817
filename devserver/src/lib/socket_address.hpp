#pragma once

#include <cstdint>
#include <string>

#include "datagram.hpp"
#include "zarvi/base/error.hpp"

namespace zarvi::devserver {

// A non-blocking socket of `socket_type` bound to the first address that
// `host` resolves to (listening when it is a stream socket), with the port
// actually bound.
struct BoundSocket {
    int fd = -1;
    std::uint16_t port = 0;
};
base::Result<BoundSocket> bind_socket(const std::string& host, std::uint16_t port, int socket_type);

}  // namespace zarvi::devserver
