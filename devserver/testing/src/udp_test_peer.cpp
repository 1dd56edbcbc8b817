/*
 * Turns a voice join's hex secret into two direction keys and talks to the relay over a connected
 * loopback UDP socket. send seals each body with a counter that starts at zero and rises by one
 * per packet. receive polls until the deadline, unseals each datagram with the receive key and
 * skips any that fail. It then copies the fields of whichever body kind it finds into a
 * ReceivedPacket. The peer owns its descriptor; a move hands it over and leaves -1 behind, so only
 * one object closes it.
 */
#include "zarvi/devserver/testing/udp_test_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <variant>

#include "loopback.hpp"
#include "zarvi/proto/seal.hpp"

namespace zarvi::devserver::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Value of one hex digit in either case, or -1 for any other character.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void copy_audio(const proto::AudioBody& audio, ReceivedPacket& out) {
    out.seq = audio.seq;
    out.timestamp = audio.timestamp;
    out.end = audio.end;
    out.payload.assign(audio.payload.begin(), audio.payload.end());
}

}  // namespace

std::optional<proto::SessionSecret> secret_from_hex(const std::string& hex) {
    proto::SessionSecret secret{};
    // Exactly two hex digits per secret byte; longer or shorter text fails.
    if (hex.size() != 2 * secret.size()) return std::nullopt;
    for (std::size_t i = 0; i < secret.size(); ++i) {
        const int high = hex_digit(hex[2 * i]);
        const int low = hex_digit(hex[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // The first digit of each pair is the high nibble, so "3a" gives 0x3a.
        secret[i] = std::uint8_t(high << 4 | low);
    }
    return secret;
}

base::Result<UdpTestPeer> UdpTestPeer::open(std::uint16_t relay_port, std::uint32_t session_id,
                                            const std::string& secret_hex) {
    const auto secret = secret_from_hex(secret_hex);
    if (!secret) return base::fail("malformed secret " + secret_hex);
    UdpTestPeer peer;
    peer.session_id_ = session_id;
    // Sends use the client-to-server key and receives the server-to-client key, both derived from
    // the one secret.
    peer.send_key_ = proto::derive_voice_key(*secret, proto::KeyDirection::ClientToServer);
    peer.receive_key_ = proto::derive_voice_key(*secret, proto::KeyDirection::ServerToClient);
    // Opened after the keys, so a malformed secret fails before any socket exists; the connected
    // socket only receives datagrams from the relay's address and port.
    const auto fd = connect_loopback(SOCK_DGRAM, relay_port);
    if (!fd) return std::unexpected(fd.error());
    peer.fd_ = *fd;
    return peer;
}

// Move assignment is deleted, so only construction takes over a descriptor.
UdpTestPeer::UdpTestPeer(UdpTestPeer&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      session_id_(other.session_id_),
      send_key_(other.send_key_),
      receive_key_(other.receive_key_),
      next_counter_(other.next_counter_) {}

UdpTestPeer::~UdpTestPeer() {
    if (fd_ >= 0) close(fd_);
}

std::vector<std::uint8_t> UdpTestPeer::send(const proto::PacketBody& body) {
    std::vector<std::uint8_t> datagram;
    // The counter advances even if the send is lost, so no counter is ever sealed twice by this
    // peer.
    proto::seal_packet(session_id_, next_counter_++, body, send_key_, datagram);
    send_raw(datagram);
    return datagram;
}

void UdpTestPeer::send_raw(std::span<const std::uint8_t> datagram) {
    // Loopback sends do not fail in tests; a lost one shows in the test's waits.
    (void)::send(fd_, datagram.data(), datagram.size(), 0);
}

std::optional<ReceivedPacket> UdpTestPeer::receive(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // Sized to the protocol's largest datagram, so a full packet is not truncated.
    std::vector<std::uint8_t> buffer(proto::kMaxDatagramSize);
    while (true) {
        // The remaining time is rounded up and recomputed each turn, so skipped datagrams never
        // extend the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
        if (left <= 0 || poll(&p, 1, int(left)) <= 0) return std::nullopt;
        const ssize_t got = recv(fd_, buffer.data(), buffer.size(), 0);
        // A failed recv is retried until the deadline.
        if (got < 0) continue;
        ReceivedPacket received;
        received.raw.assign(buffer.begin(), buffer.begin() + got);
        // Unsealed from a copy, so raw keeps the datagram unchanged whatever unseal_packet does to
        // its buffer.
        std::vector<std::uint8_t> plain = received.raw;
        const auto packet = proto::unseal_packet(plain, receive_key_);
        // Datagrams that do not unseal with the receive key are skipped, not returned.
        if (!packet) continue;
        received.kind = packet->kind();
        received.session_id = packet->header.session_id;
        received.counter = packet->header.counter;
        // For other body kinds only the kind and header fields are filled.
        if (const auto* relayed = std::get_if<proto::RelayedAudioBody>(&packet->body)) {
            received.source = relayed->source;
            copy_audio(relayed->audio, received);
        } else if (const auto* audio = std::get_if<proto::AudioBody>(&packet->body)) {
            copy_audio(*audio, received);
        } else if (const auto* pong = std::get_if<proto::PongBody>(&packet->body)) {
            received.time_us = pong->time_us;
        } else if (const auto* ping = std::get_if<proto::PingBody>(&packet->body)) {
            received.time_us = ping->time_us;
        }
        return received;
    }
}

std::size_t UdpTestPeer::discard_queued() {
    std::uint8_t buffer[proto::kMaxDatagramSize];
    std::size_t count = 0;
    while (recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT) >= 0) ++count;
    return count;
}

}  // namespace zarvi::devserver::testing
