/*
 * Implements the relay that tests script. The constructor derives both direction keys from the
 * session secret and binds a UDP socket on loopback. Only then does it start a thread that runs
 * run(). That loop waits up to 20 ms for a datagram and opens it with the client-to-server key. It
 * remembers the sender as the address that send() answers, records the datagram when asked to, and
 * passes it to the handler. The destructor raises stop_ and joins before closing the socket.
 */
#include "scripted_relay.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "zarvi/proto/seal.hpp"

namespace zarvi::voice::testing {

ScriptedRelay::ScriptedRelay(const proto::SessionSecret& secret, Handler handler, Family family, Record record)
    : client_key_(proto::derive_voice_key(secret, proto::KeyDirection::ClientToServer)),
      relay_key_(proto::derive_voice_key(secret, proto::KeyDirection::ServerToClient)),
      handler_(std::move(handler)),
      ipv6_(family == Family::Ipv6),
      record_(record) {
    // Zero-initialised storage leaves the port at 0, so the system picks a free port; getsockname
    // then reads back which one.
    const bool ipv6 = ipv6_;
    fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage local{};
    socklen_t length;
    if (ipv6) {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(local);
        v6.sin6_family = AF_INET6;
        v6.sin6_addr = in6addr_loopback;
        length = sizeof v6;
    } else {
        auto& v4 = reinterpret_cast<sockaddr_in&>(local);
        v4.sin_family = AF_INET;
        v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof v4;
    }
    // Throwing here happens before the thread starts, which is how the IPv6 test tells that the
    // machine has no ::1.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&local), length) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) != 0)
        throw std::runtime_error("cannot open the scripted relay's socket");
    port_ =
        ntohs(ipv6 ? reinterpret_cast<sockaddr_in6&>(local).sin6_port : reinterpret_cast<sockaddr_in&>(local).sin_port);
    // Started last, once the keys, socket and port are all set, since run() reads them.
    thread_ = std::thread([this] { run(); });
}

ScriptedRelay::~ScriptedRelay() {
    // run() sees the flag within one 20 ms poll, and joining before close keeps it from reading a
    // closed descriptor.
    stop_ = true;
    thread_.join();
    ::close(fd_);
}

// IPv6 hosts are bracketed so the colon before the port cannot be read as part of the address.
std::string ScriptedRelay::address() const { return (ipv6_ ? "[::1]:" : "127.0.0.1:") + std::to_string(port_); }

std::vector<std::uint8_t> ScriptedRelay::seal(std::uint32_t session_id, const proto::PacketBody& body,
                                              std::optional<std::uint64_t> counter) {
    std::vector<std::uint8_t> out;
    // The argument to value_or is evaluated before the call, so the relay's own counter advances
    // even when a counter is given.
    proto::seal_packet(session_id, counter.value_or(counter_.fetch_add(1)), body, relay_key_, out);
    return out;
}

void ScriptedRelay::send(const std::vector<std::uint8_t>& datagram) {
    // client_ is written by the relay thread, so it is read under the lock. Replies go to whoever
    // last sent a datagram that opened.
    std::lock_guard lock(mutex_);
    ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&client_), client_length_);
}

std::vector<ScriptedRelay::Datagram> ScriptedRelay::received() const {
    std::lock_guard lock(mutex_);
    // Returns a copy so the caller can walk it while the thread keeps appending.
    return received_;
}

std::size_t ScriptedRelay::count(proto::PacketKind kind) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& d : received_) n += d.packet.kind() == kind;
    return n;
}

void ScriptedRelay::run() {
    std::vector<std::uint8_t> buffer(2048);
    while (!stop_) {
        pollfd waiting{.fd = fd_, .events = POLLIN, .revents = 0};
        // On a timeout or error the loop goes back to check stop_.
        if (::poll(&waiting, 1, 20) <= 0) continue;
        sockaddr_storage from{};
        socklen_t from_length = sizeof from;
        const ssize_t got =
            ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_length);
        if (got <= 0) continue;
        Datagram datagram{.packet = {}, .bytes = std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + got)};
        // Opened from a copy, so datagram.bytes keeps the bytes as they arrived.
        auto opened = datagram.bytes;
        auto packet = proto::unseal_packet(opened, client_key_);
        // A datagram that does not open is neither recorded nor allowed to change the reply
        // address.
        if (!packet) continue;
        datagram.packet = *packet;
        {
            std::lock_guard lock(mutex_);
            client_ = from;
            client_length_ = from_length;
            if (record_ == Record::Everything) received_.push_back(datagram);
        }
        // Called outside the lock, so the handler can itself call send, seal or count, which take
        // it.
        handler_(*this, datagram);
    }
}

// Binds an IPv4 loopback socket to a port the system picks, reads the number back and closes the
// socket, leaving that port with no listener.
SocketAddress closed_loopback_port() {
    const int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
    socklen_t length = sizeof local;
    ::bind(probe, reinterpret_cast<sockaddr*>(&local), length);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&local), &length);
    ::close(probe);
    SocketAddress address;
    std::memcpy(&address.storage, &local, sizeof local);
    address.length = sizeof local;
    return address;
}

}  // namespace zarvi::voice::testing
