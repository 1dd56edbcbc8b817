#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "zarvi/base/error.hpp"

namespace zarvi::voice {

// A resolved socket address, and its text form ("1.2.3.4:5", "[::1]:5").
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;

    bool is_ipv4() const { return storage.ss_family == AF_INET; }
    std::string to_string() const;
};

// A UDP socket bound to any local address and connected to one peer. Sends
// from several threads at once are safe: each is one whole datagram.
class UdpSocket {
public:
    UdpSocket() = default;
    UdpSocket(UdpSocket&& other) noexcept;
    UdpSocket& operator=(UdpSocket&& other) noexcept;
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;
    ~UdpSocket();

    // Binds to "0.0.0.0:0" or "[::]:0" by the peer's family and connects.
    static base::Result<UdpSocket> connect_to(const SocketAddress& peer);

    base::Result<void> set_read_timeout(std::chrono::milliseconds timeout) const;
    base::Result<void> send(std::span<const std::uint8_t> datagram) const;
    // Reads one datagram into `buffer`; a datagram longer than the buffer is
    // a failed read, as are the time-out and errors the system reports.
    base::Result<std::size_t> receive(std::span<std::uint8_t> buffer) const;

private:
    explicit UdpSocket(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace zarvi::voice
