/*
 * Opens a TCP connection with a time limit. resolve turns the host into a list of socket
 * addresses, using an IP literal directly and getaddrinfo otherwise. connect_tcp tries these
 * addresses in order through connect_one. Each attempt connects without blocking, waits at most 10
 * s with poll, and then switches the socket back to blocking mode. The first socket that connects
 * gets TCP_NODELAY and is returned; if all fail, the last attempt's error is returned with the
 * host and port added.
 */
#include "lib/tcp_connect.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

namespace zarvi::control {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kConnectTimeout{10'000};

// Holds a socket address of either family, together with the length that connect needs for it.
struct Address {
    sockaddr_storage storage{};
    socklen_t length = 0;
};

// Returns nothing for a name, which is then looked up with getaddrinfo.
std::optional<Address> ip_literal(const std::string& host, std::uint16_t port) {
    Address address;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        address.length = sizeof *v4;
        return address;
    }
    if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        address.length = sizeof *v6;
        return address;
    }
    return std::nullopt;
}

// AF_UNSPEC asks for IPv4 and IPv6 addresses alike; they are tried in the order getaddrinfo
// returns them.
base::Result<std::vector<Address>> resolve(const std::string& host, std::uint16_t port) {
    if (auto literal = ip_literal(host, port)) return std::vector<Address>{*literal};
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0) {
        // With EAI_SYSTEM the cause is in errno, not in the lookup's own code.
        const std::string cause = rc == EAI_SYSTEM ? base::system_error_text(errno) : gai_strerror(rc);
        return std::unexpected(base::Error(cause).context("look up " + host));
    }
    std::vector<Address> addresses;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        Address address;
        address.length = entry->ai_addrlen;
        std::memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
        addresses.push_back(address);
    }
    // The entries were copied out first, so the addresses outlive the list that is freed here.
    freeaddrinfo(found);
    if (addresses.empty()) return base::fail(host + " has no address");
    return addresses;
}

bool set_blocking(int fd, bool blocking) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    return fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) == 0;
}

// Waits for a connect under way; poll rather than select, which cannot take
// descriptors above 1023.
base::Result<void> await_connect(int fd) {
    // The deadline is fixed once, so retries after EINTR never stretch the total wait. Rounding up
    // means 0.4 ms left still polls for 1 ms instead of 0.
    const auto deadline = Clock::now() + kConnectTimeout;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return base::fail("connection timed out");
        pollfd waiting{.fd = fd, .events = POLLOUT, .revents = 0};
        const int ready = poll(&waiting, 1, int(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return base::fail(base::system_error_text(errno));
        if (ready == 0) return base::fail("connection timed out");
        int pending = 0;
        socklen_t length = sizeof pending;
        // POLLOUT only says that the connect has finished; SO_ERROR says whether it worked, or
        // gives a cause such as ECONNREFUSED.
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) != 0) {
            return base::fail(base::system_error_text(errno));
        }
        if (pending != 0) return base::fail(base::system_error_text(pending));
        return {};
    }
}

base::Result<SocketFd> connect_one(const Address& address) {
    // SOCK_CLOEXEC keeps the descriptor out of programs started by exec. SocketFd closes it on
    // each failure return below.
    SocketFd socket(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) return base::fail(base::system_error_text(errno));
    if (!set_blocking(socket.get(), false)) return base::fail(base::system_error_text(errno));
    // A non-blocking connect normally fails with EINPROGRESS; a connect that succeeds at once
    // skips the wait.
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
        if (errno != EINPROGRESS) return base::fail(base::system_error_text(errno));
        if (auto connected = await_connect(socket.get()); !connected) return std::unexpected(connected.error());
    }
    // The caller gets a blocking socket back.
    if (!set_blocking(socket.get(), true)) return base::fail(base::system_error_text(errno));
    return socket;
}

}  // namespace

// A negative descriptor was released or never opened, so there is nothing to close.
SocketFd::~SocketFd() {
    if (fd_ >= 0) ::close(fd_);
}

base::Result<SocketFd> connect_tcp(const std::string& host, std::uint16_t port) {
    auto addresses = resolve(host, port);
    if (!addresses) return std::unexpected(addresses.error());
    std::optional<base::Error> last_error;
    // resolve never returns an empty list, so `last_error` is set whenever this loop ends without
    // returning.
    for (const auto& address : *addresses) {
        auto socket = connect_one(address);
        if (!socket) {
            last_error = socket.error();
            continue;
        }
        const int on = 1;
        // A failure here ends the attempt at once, without trying the remaining addresses.
        if (setsockopt(socket->get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
            return base::fail(base::system_error_text(errno));
        }
        return socket;
    }
    return std::unexpected(
        std::move(*last_error).context("could not reach " + host + " on port " + std::to_string(port)));
}

}  // namespace zarvi::control
