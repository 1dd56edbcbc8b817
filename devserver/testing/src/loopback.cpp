/*
 * Creates an IPv4 socket of the requested type with close-on-exec and connects it to 127.0.0.1.
 * For a datagram socket, connect only fixes the peer, so plain send and recv need no address.
 */
#include "loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace zarvi::devserver::testing {

base::Result<int> connect_loopback(int socket_type, std::uint16_t port) {
    const int fd = socket(AF_INET, socket_type | SOCK_CLOEXEC, 0);
    if (fd < 0) return base::fail("socket: " + base::system_error_text(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        // errno is saved first because close may overwrite it.
        close(fd);
        return base::fail("connect to port " + std::to_string(port) + ": " + base::system_error_text(error));
    }
    return fd;
}

}  // namespace zarvi::devserver::testing
