/*
 * Serves the admin port on one background thread. `run` polls the listening socket and every
 * client together. `serve` cuts each client's input into newline-ended lines, hands each line to
 * the handler and writes the answer back with a newline. `start` spawns the thread and `stop` sets
 * the flag and joins it; the loop sees the flag within one poll timeout. A client that closes,
 * fails or holds an unended line longer than `kMaxLine` is closed and dropped.
 */
#include "admin_port.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "socket_address.hpp"

namespace zarvi::devserver {
namespace {

constexpr int kPollMs = 20;  // bounds how late a stop is noticed
// The limit is checked only after every whole line is answered, so 5000 bytes with no newline drop
// the client.
constexpr std::size_t kMaxLine = 4096;

struct Client {
    int fd;
    std::string pending;
};

// Reads what is there and answers each whole line; false when the client is done.
bool serve(Client& client, const AdminPort::Handler& handler) {
    char chunk[1024];
    const ssize_t got = recv(client.fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (got == 0) return false;
    // A non-blocking read with nothing to give keeps the client; any other error drops it.
    if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    client.pending.append(chunk, std::size_t(got));
    for (auto end = client.pending.find('\n'); end != std::string::npos; end = client.pending.find('\n')) {
        // The handler gets the line without its '\n' but keeps any '\r', so "stats\r\n" reaches it
        // as "stats\r".
        const std::string answer = handler(std::string_view(client.pending).substr(0, end)) + "\n";
        client.pending.erase(0, end + 1);
        // Answers are short; a client that does not read them loses them.
        if (send(client.fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) return false;
    }
    return client.pending.size() <= kMaxLine;
}

}  // namespace

base::Result<std::unique_ptr<AdminPort>> AdminPort::bind(std::uint16_t port) {
    auto bound = bind_socket("127.0.0.1", port, SOCK_STREAM);
    if (!bound) return std::unexpected(std::move(bound.error()).context("admin port"));
    return std::unique_ptr<AdminPort>(new AdminPort(bound->fd, bound->port));
}

// Joining first means the thread no longer polls `fd_` when it is closed.
AdminPort::~AdminPort() {
    stop();
    close(fd_);
}

void AdminPort::start(Handler handler) {
    thread_ = base::spawn_thread("devsrv-admin", [this, handler = std::move(handler)] { run(handler); });
}

// Calling this twice, or before `start`, is harmless: the join happens only while the thread is
// joinable.
void AdminPort::stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
}

void AdminPort::run(const Handler& handler) {
    std::vector<Client> clients;
    std::vector<pollfd> fds;
    while (!stopping_) {
        fds.assign(1, pollfd{.fd = fd_, .events = POLLIN, .revents = 0});
        for (const Client& client : clients) fds.push_back(pollfd{.fd = client.fd, .events = POLLIN, .revents = 0});
        if (poll(fds.data(), fds.size(), kPollMs) <= 0) continue;
        // Walks backwards so erasing a client does not shift entries not yet visited; `fds[i + 1]`
        // pairs with `clients[i]` because `fds[0]` is the listener.
        for (std::size_t i = clients.size(); i-- > 0;) {
            if (fds[i + 1].revents == 0 || serve(clients[i], handler)) continue;
            close(clients[i].fd);
            clients.erase(clients.begin() + std::ptrdiff_t(i));
        }
        // Accepting after serving keeps the new client out of this round, whose `fds` do not
        // include it.
        if (fds[0].revents & POLLIN) {
            const int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) clients.push_back(Client{.fd = fd, .pending = {}});
        }
    }
    // Client sockets close here; the listening socket stays open until the destructor.
    for (const Client& client : clients) close(client.fd);
}

}  // namespace zarvi::devserver
