/*
 * Creates the listening and datagram sockets. The host and port are resolved, the first result is
 * copied into an Address, and a non-blocking close-on-exec socket is created, bound and, for
 * streams, set listening. The port is read back from the bound socket, so a requested port of zero
 * gives back the one the system chose. Any failing step closes the socket and reports the system
 * error.
 */
#include "socket_address.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zarvi::devserver {
namespace {

constexpr int kListenBacklog = 64;

base::Result<BoundSocket> socket_error(const char* what, int fd) {
    // errno is saved before close, which may overwrite it.
    const int error = errno;
    if (fd >= 0) close(fd);
    return base::fail(std::string(what) + ": " + base::system_error_text(error));
}

base::Result<Address> resolve_address(const std::string& host, std::uint16_t port, int socket_type) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = socket_type;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
        return base::fail("resolve " + host + ": " + gai_strerror(rc));
    }
    Address address;
    // Only the first resolved address is used.
    std::memcpy(&address.storage, found->ai_addr, found->ai_addrlen);
    address.size = found->ai_addrlen;
    freeaddrinfo(found);
    return address;
}

}  // namespace

base::Result<BoundSocket> bind_socket(const std::string& host, std::uint16_t port, int socket_type) {
    const auto resolved = resolve_address(host, port, socket_type);
    if (!resolved) return std::unexpected(resolved.error());
    const Address& address = *resolved;
    const int fd = socket(address.storage.ss_family, socket_type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return socket_error("socket", fd);
    const int yes = 1;
    // SO_REUSEADDR is set only on stream sockets, so a restarted server can bind its port again
    // while old connections linger.
    if (socket_type == SOCK_STREAM && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0) {
        return socket_error("setsockopt", fd);
    }
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.size) != 0) {
        return socket_error("bind", fd);
    }
    if (socket_type == SOCK_STREAM && listen(fd, kListenBacklog) != 0) return socket_error("listen", fd);
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size) != 0) return socket_error("getsockname", fd);
    // The port is in network byte order in both address families.
    const std::uint16_t bound_port = bound.ss_family == AF_INET6
                                         ? ntohs(reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port)
                                         : ntohs(reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
    return BoundSocket{.fd = fd, .port = bound_port};
}

}  // namespace zarvi::devserver
