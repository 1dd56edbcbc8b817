/*
 * Opens a fresh TCP connection to the admin port for each command. It writes the command with a
 * newline and reads the reply one byte at a time up to the first newline.
 */
#include "zarvi/devserver/testing/admin_client.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "loopback.hpp"

namespace zarvi::devserver::testing {

base::Result<std::string> send_admin_command(std::uint16_t admin_port, std::string_view command) {
    const auto connected = connect_loopback(SOCK_STREAM, admin_port);
    if (!connected) return std::unexpected(connected.error());
    const int fd = *connected;
    const std::string line = std::string(command) + "\n";
    std::string answer;
    // MSG_NOSIGNAL stops a closed peer from raising SIGPIPE; a short send counts as a failure too.
    if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) != ssize_t(line.size())) {
        const int error = errno;
        close(fd);
        return base::fail("admin port " + std::to_string(admin_port) + ": " + base::system_error_text(error));
    }
    char c;
    while (recv(fd, &c, 1, 0) == 1 && c != '\n') answer += c;
    close(fd);
    return answer;
}

}  // namespace zarvi::devserver::testing
