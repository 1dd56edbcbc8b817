/*
 * Turns packets into plain wire bytes and back. The layout is a 14-byte header (seal byte, kind
 * byte, 32-bit session id, 64-bit counter, all big-endian) followed by a body laid out per kind.
 * Encoding dispatches on the variant through BodyWriter. Parsing checks the kind byte, reads the
 * header, then checks the body length that kind demands. Parsed audio payloads are spans into the
 * input, so the input must outlive the result.
 */
#include "zarvi/proto/packet.hpp"

#include "byte_order.hpp"

namespace zarvi::proto {
namespace {

constexpr std::uint8_t kFlagEnd = 0x01;
constexpr std::uint8_t kFlagSecond = 0x02;
constexpr std::uint8_t kFlagsAllowed = kFlagEnd | kFlagSecond;
// Seq sits at offset+0..1, the timestamp at +2..5 and the flags at +6, so a plain Audio packet's
// payload starts at byte 21.
constexpr std::size_t kAudioFieldsSize = 7;  // seq, timestamp, flags
constexpr std::size_t kSourceSize = 4;
constexpr std::size_t kTimeSize = 8;

// Reads the audio fields at `offset`; only an end marker may come without payload.
std::expected<AudioBody, PacketError> parse_audio_body(std::span<const std::uint8_t> bytes, std::size_t offset) {
    const std::size_t minimum = offset + kAudioFieldsSize;
    if (bytes.size() < minimum) return std::unexpected(PacketError::TooShort);
    const std::uint8_t flags = bytes[offset + 6];
    // A flag bit other than end or second refuses the datagram rather than being ignored.
    if ((flags & ~kFlagsAllowed) != 0) return std::unexpected(PacketError::BadLength);
    // A body holding exactly the fields has an empty payload, which is accepted only when the end
    // flag is set.
    if (bytes.size() == minimum && (flags & kFlagEnd) == 0) return std::unexpected(PacketError::BadLength);
    return AudioBody{
        .seq = read_be<std::uint16_t>(bytes, offset),
        .timestamp = read_be<std::uint32_t>(bytes, offset + 2),
        .end = (flags & kFlagEnd) != 0,
        .second_flag = (flags & kFlagSecond) != 0,
        .payload = bytes.subspan(minimum),
    };
}

std::expected<std::uint64_t, PacketError> parse_time(std::span<const std::uint8_t> bytes) {
    // Ping and Pong must be exactly the header plus 8 bytes, 22 in all; shorter or longer is
    // refused.
    if (bytes.size() != kHeaderSize + kTimeSize) return std::unexpected(PacketError::BadLength);
    return read_be<std::uint64_t>(bytes, kHeaderSize);
}

struct BodyWriter {
    std::vector<std::uint8_t>& out;
    void operator()(const HelloBody&) const {}
    void operator()(const AudioBody& audio) const { encode_audio_body(audio, out); }
    void operator()(const RelayedAudioBody& relayed) const {
        append_be(out, relayed.source);
        encode_audio_body(relayed.audio, out);
    }
    void operator()(const PingBody& ping) const { append_be(out, ping.time_us); }
    void operator()(const PongBody& pong) const { append_be(out, pong.time_us); }
};

}  // namespace

void encode_audio_body(const AudioBody& audio, std::vector<std::uint8_t>& out) {
    append_be(out, audio.seq);
    append_be(out, audio.timestamp);
    // The flag byte uses the same two bits parse_audio_body reads, so the booleans survive a round
    // trip.
    out.push_back(std::uint8_t((audio.second_flag ? kFlagSecond : 0) | (audio.end ? kFlagEnd : 0)));
    out.insert(out.end(), audio.payload.begin(), audio.payload.end());
}

void encode_packet(const PacketHeader& header, const PacketBody& body, std::vector<std::uint8_t>& out) {
    // Clearing first lets a caller reuse one buffer for every datagram without stale bytes.
    out.clear();
    out.push_back(header.seal);
    out.push_back(std::uint8_t(kind_of(body)));
    append_be(out, header.session_id);
    append_be(out, header.counter);
    std::visit(BodyWriter{out}, body);
}

std::expected<VoicePacket, PacketError> parse_packet(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kHeaderSize) return std::unexpected(PacketError::TooShort);
    // The kind is checked before the switch, so the cast below only ever sees one of the five
    // listed kinds.
    if (bytes[1] >= kKindCount) return std::unexpected(PacketError::UnknownKind);
    // The header is read before the body. Hello keeps this default body and the other kinds
    // overwrite it. The seal byte is stored, not checked.
    VoicePacket packet{
        .header = {.seal = bytes[0],
                   .session_id = read_be<std::uint32_t>(bytes, 2),
                   .counter = read_be<std::uint64_t>(bytes, 6)},
        .body = HelloBody{},
    };
    switch (PacketKind(bytes[1])) {
    case PacketKind::Hello:
        if (bytes.size() != kHeaderSize) return std::unexpected(PacketError::BadLength);
        break;
    case PacketKind::Audio: {
        auto audio = parse_audio_body(bytes, kHeaderSize);
        if (!audio) return std::unexpected(audio.error());
        packet.body = *audio;
        break;
    }
    case PacketKind::RelayedAudio: {
        auto audio = parse_audio_body(bytes, kHeaderSize + kSourceSize);
        if (!audio) return std::unexpected(audio.error());
        packet.body = RelayedAudioBody{.source = read_be<std::uint32_t>(bytes, kHeaderSize), .audio = *audio};
        break;
    }
    case PacketKind::Ping: {
        auto time = parse_time(bytes);
        if (!time) return std::unexpected(time.error());
        packet.body = PingBody{*time};
        break;
    }
    case PacketKind::Pong: {
        auto time = parse_time(bytes);
        if (!time) return std::unexpected(time.error());
        packet.body = PongBody{*time};
        break;
    }
    }
    return packet;
}

}  // namespace zarvi::proto
