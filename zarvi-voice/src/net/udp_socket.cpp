/*
 * Owns one datagram socket descriptor, with -1 meaning none, and closes it on destruction or
 * reassignment. connect_to binds a wildcard address of the peer's family and then connects, so
 * send and receive deal only with that peer. Failing system calls become base errors carrying
 * errno's text. SocketAddress prints IPv4 as address:port and IPv6 in brackets.
 */
#include "zarvi/voice/udp_socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace zarvi::voice {
namespace {

// Must be called straight after the failing call, before anything else can change errno.
std::unexpected<base::Error> socket_error() { return std::unexpected(base::Error(base::system_error_text(errno))); }

}  // namespace

std::string SocketAddress::to_string() const {
    char text[INET6_ADDRSTRLEN] = {};
    if (is_ipv4()) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(storage);
        inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(v4.sin_port));
    }
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(storage);
    inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6.sin6_port));
}

// The moved-from socket is left with -1, so its destructor closes nothing.
UdpSocket::UdpSocket(UdpSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
    // Without this check, self-assignment would close the descriptor it means to keep.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

UdpSocket::~UdpSocket() {
    if (fd_ >= 0) ::close(fd_);
}

base::Result<UdpSocket> UdpSocket::connect_to(const SocketAddress& peer) {
    const int family = peer.storage.ss_family;
    // If socket() fails, fd_ is -1 and the error path closes nothing. CLOEXEC keeps the descriptor
    // out of executed child processes.
    UdpSocket socket(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (socket.fd_ < 0) return socket_error();
    sockaddr_storage any{};
    socklen_t any_length;
    if (family == AF_INET) {
        auto& v4 = reinterpret_cast<sockaddr_in&>(any);
        v4.sin_family = AF_INET;
        v4.sin_addr.s_addr = htonl(INADDR_ANY);
        any_length = sizeof v4;
    } else {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(any);
        v6.sin6_family = AF_INET6;
        v6.sin6_addr = in6addr_any;
        any_length = sizeof v6;
    }
    // Port 0 in the wildcard address lets the system choose the local port. On a failed bind or
    // connect, the local socket closes the descriptor as it leaves scope.
    if (::bind(socket.fd_, reinterpret_cast<const sockaddr*>(&any), any_length) != 0) return socket_error();
    if (::connect(socket.fd_, reinterpret_cast<const sockaddr*>(&peer.storage), peer.length) != 0)
        return socket_error();
    return socket;
}

base::Result<void> UdpSocket::set_read_timeout(std::chrono::milliseconds timeout) const {
    // 1500 ms becomes 1 s and 500 000 µs; 200 ms becomes 0 s and 200 000 µs.
    const timeval tv{.tv_sec = time_t(timeout.count() / 1000), .tv_usec = suseconds_t(timeout.count() % 1000 * 1000)};
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return socket_error();
    return {};
}

base::Result<void> UdpSocket::send(std::span<const std::uint8_t> datagram) const {
    // MSG_NOSIGNAL makes a send on a broken socket return an error instead of raising SIGPIPE.
    ssize_t sent = ::send(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL);
    // A refusal here reports an earlier datagram that the peer's host turned
    // away (and clears it), not this one: send it again, so that a relay that
    // is briefly unreachable shows up on reads, not as a failed send.
    if (sent < 0 && errno == ECONNREFUSED) sent = ::send(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL);
    if (sent < 0) return socket_error();
    return {};
}

base::Result<std::size_t> UdpSocket::receive(std::span<std::uint8_t> buffer) const {
    // MSG_TRUNC gives the datagram's real length, so an oversized one is seen.
    const ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), MSG_TRUNC);
    if (got < 0) return socket_error();
    // With MSG_TRUNC, a 2000-byte datagram read into a 1500-byte buffer reports 2000. It is then
    // refused rather than passed on cut short.
    if (std::size_t(got) > buffer.size()) return base::fail("datagram longer than " + std::to_string(buffer.size()));
    return std::size_t(got);
}

}  // namespace zarvi::voice
