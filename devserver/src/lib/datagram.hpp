#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <vector>

namespace zarvi::devserver {

struct Address {
    sockaddr_storage storage{};
    socklen_t size = 0;
};

// One datagram the relay is about to send.
struct Datagram {
    Address to;
    std::vector<std::uint8_t> bytes;
};

}  // namespace zarvi::devserver
