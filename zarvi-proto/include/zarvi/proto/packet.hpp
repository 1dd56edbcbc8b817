#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <variant>
#include <vector>

namespace zarvi::proto {

inline constexpr std::size_t kHeaderSize = 14;
inline constexpr std::size_t kTagSize = 16;
// No reader ever takes more than one Ethernet-sized datagram.
inline constexpr std::size_t kMaxDatagramSize = 1500;

enum class PacketKind : std::uint8_t {
    Hello = 0,
    Audio = 1,
    RelayedAudio = 2,
    Ping = 3,
    Pong = 4,
};
inline constexpr std::uint8_t kKindCount = 5;

// Why a datagram was refused. Never shown: refused datagrams vanish.
enum class PacketError : std::uint8_t {
    TooShort = 0,
    BadVersion = 1,
    UnknownKind = 2,
    BadLength = 3,
    AuthFailed = 4,
};

// One encoded 20 ms frame of one speaker. The payload borrows its bytes.
struct AudioBody {
    std::uint16_t seq = 0;
    std::uint32_t timestamp = 0;
    bool end = false;
    bool second_flag = false;
    std::span<const std::uint8_t> payload;
};

struct HelloBody {};
struct RelayedAudioBody {
    std::uint32_t source = 0;
    AudioBody audio;
};
struct PingBody {
    std::uint64_t time_us = 0;
};
struct PongBody {
    std::uint64_t time_us = 0;
};

// The alternatives stand in the order of their kind bytes.
using PacketBody = std::variant<HelloBody, AudioBody, RelayedAudioBody, PingBody, PongBody>;

inline PacketKind kind_of(const PacketBody& body) { return PacketKind(body.index()); }

struct PacketHeader {
    std::uint8_t seal = 0;
    std::uint32_t session_id = 0;
    std::uint64_t counter = 0;
};

struct VoicePacket {
    PacketHeader header;
    PacketBody body;

    PacketKind kind() const { return kind_of(body); }
};

// Replaces the buffer's content with the packet in plain form.
void encode_packet(const PacketHeader& header, const PacketBody& body, std::vector<std::uint8_t>& out);

// Appends the audio fields and payload.
void encode_audio_body(const AudioBody& audio, std::vector<std::uint8_t>& out);

// Reads a plain packet in place; the payload refers into `bytes`. The seal
// byte is returned as read.
std::expected<VoicePacket, PacketError> parse_packet(std::span<const std::uint8_t> bytes);

}  // namespace zarvi::proto
