#include "zarvi/devserver/testing/admin_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace zarvi::devserver::testing {

base::Result<std::string> send_admin_command(std::uint16_t admin_port, std::string_view command) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return base::fail("socket: " + base::system_error_text(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(admin_port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string line = std::string(command) + "\n";
    std::string answer;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        send(fd, line.data(), line.size(), MSG_NOSIGNAL) != ssize_t(line.size())) {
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
