#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zarvi/base/error.hpp"
#include "zarvi/proto/keys.hpp"
#include "zarvi/proto/packet.hpp"

namespace zarvi::devserver::testing {

// A datagram from the relay, unsealed with the peer's receive key; the
// replay window is deliberately not applied, so duplicates show.
struct ReceivedPacket {
    proto::PacketKind kind{};
    std::uint32_t session_id = 0;  // from the header
    std::uint64_t counter = 0;
    std::uint32_t source = 0;  // RelayedAudio
    std::uint16_t seq = 0;
    std::uint32_t timestamp = 0;
    bool end = false;
    std::uint64_t time_us = 0;  // Pong
    std::vector<std::uint8_t> payload;
    std::vector<std::uint8_t> raw;  // the datagram as it came
};

// The session secret of a voice join reply's "secret_hex"; none when malformed.
std::optional<proto::SessionSecret> secret_from_hex(const std::string& hex);

// One client's end of a voice link on loopback, with the keys derived from
// the session secret of a voice join reply.
class UdpTestPeer {
public:
    static base::Result<UdpTestPeer> open(std::uint16_t relay_port, std::uint32_t session_id,
                                          const std::string& secret_hex);
    UdpTestPeer(UdpTestPeer&& other) noexcept;
    UdpTestPeer& operator=(UdpTestPeer&&) = delete;
    ~UdpTestPeer();

    // Seals the body with the next counter and sends it; gives the datagram.
    std::vector<std::uint8_t> send(const proto::PacketBody& body);
    void send_raw(std::span<const std::uint8_t> datagram);
    // The next datagram that unseals, within the time.
    std::optional<ReceivedPacket> receive(std::chrono::milliseconds timeout);
    // Reads and discards every datagram already queued; gives how many.
    std::size_t discard_queued();

    std::uint32_t session_id() const { return session_id_; }
    const proto::VoiceKey& send_key() const { return send_key_; }

private:
    UdpTestPeer() = default;

    int fd_ = -1;
    std::uint32_t session_id_ = 0;
    proto::VoiceKey send_key_{};
    proto::VoiceKey receive_key_{};
    std::uint64_t next_counter_ = 0;
};

// Bytes from hexadecimal text; nothing for malformed text.
std::optional<proto::SessionSecret> secret_from_hex(const std::string& hex);

}  // namespace zarvi::devserver::testing
