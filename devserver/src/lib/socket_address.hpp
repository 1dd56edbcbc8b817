#pragma once

#include <cstdint>
#include <string>

#include "datagram.hpp"
#include "zarvi/base/error.hpp"

namespace zarvi::devserver {

// The first address that `host` resolves to, with the port.
base::Result<Address> resolve_address(const std::string& host, std::uint16_t port, int socket_type);

// A socket of `socket_type` bound to the address (listening when it is a
// stream socket), with the port actually bound.
struct BoundSocket {
    int fd = -1;
    std::uint16_t port = 0;
};
base::Result<BoundSocket> bind_socket(const Address& address, int socket_type);

}  // namespace zarvi::devserver
