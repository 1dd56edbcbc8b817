#pragma once

#include <cstdint>
#include <string>

#include "zarvi/base/error.hpp"

namespace zarvi::control {

// An open socket descriptor, closed when dropped unless released.
class SocketFd {
public:
    explicit SocketFd(int fd) : fd_(fd) {}
    SocketFd(SocketFd&& other) noexcept : fd_(other.release()) {}
    SocketFd& operator=(SocketFd&&) = delete;
    ~SocketFd();

    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// Resolves the host (an IP literal is used as it is) and connects to the
// first address that answers within 10 s, with TCP_NODELAY on.
base::Result<SocketFd> connect_tcp(const std::string& host, std::uint16_t port);

}  // namespace zarvi::control
