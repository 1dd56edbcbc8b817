/*
 * Checks the packet codec. parse_packet must refuse bytes whose length or flags do not fit the
 * kind in byte 1, read big-endian fields at fixed offsets and point the payload into the caller's
 * buffer. encode_packet must write exactly the bytes parse_packet accepts. The helpers build a
 * 14-byte header (seal, kind, 4-byte session id, 8-byte counter) and append a body tail, so a
 * case's length is 14 plus its tail.
 */
#include "zarvi/proto/packet.hpp"

#include <gtest/gtest.h>

#include "hex.hpp"

namespace zarvi::proto {
namespace {

using testing::from_hex;

std::vector<std::uint8_t> header_bytes(std::uint8_t kind, std::uint8_t seal = 0) {
    // Session id 9 and counter 1, both big-endian.
    return {seal, kind, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 1};
}

std::vector<std::uint8_t> with_tail(std::uint8_t kind, std::vector<std::uint8_t> tail) {
    auto bytes = header_bytes(kind);
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    return bytes;
}

std::vector<std::uint8_t> zeros(std::size_t n) { return std::vector<std::uint8_t>(n, 0); }

// Expected sizes: hello exactly 14, ping and pong exactly 22, audio at least 21 (2-byte seq,
// 4-byte timestamp, flags byte), relayed at least 25 (a 4-byte source first). Below the fixed part
// is TooShort; a wrong fixed size is BadLength. An empty payload needs the end bit 1, so flags 0
// or 2 alone fail, and bits such as 4 or 8 fail. Unknown kinds fail at any length.
TEST(ParsePacket, RefusesWhatDoesNotFitTheKind) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        PacketError error;
    } cases[] = {
        {"hello of 15 bytes", with_tail(0, {0}), PacketError::BadLength},
        {"ping of 21 bytes", with_tail(3, zeros(7)), PacketError::BadLength},
        {"ping of 23 bytes", with_tail(3, zeros(9)), PacketError::BadLength},
        {"pong of 14 bytes", header_bytes(4), PacketError::BadLength},
        {"audio of 20 bytes", with_tail(1, zeros(6)), PacketError::TooShort},
        {"audio marker with flags 0", with_tail(1, {0, 1, 0, 0, 0, 2, 0}), PacketError::BadLength},
        {"audio marker with flags 2", with_tail(1, {0, 1, 0, 0, 0, 2, 2}), PacketError::BadLength},
        {"audio flags 4 with payload", with_tail(1, {0, 1, 0, 0, 0, 2, 4, 0xAA}), PacketError::BadLength},
        {"audio flags 255 with payload", with_tail(1, {0, 1, 0, 0, 0, 2, 255, 0xAA}), PacketError::BadLength},
        {"relayed of 18 bytes", with_tail(2, zeros(4)), PacketError::TooShort},
        {"relayed of 24 bytes", with_tail(2, zeros(10)), PacketError::TooShort},
        {"relayed marker with flags 0", with_tail(2, zeros(11)), PacketError::BadLength},
        {"relayed flags 8", with_tail(2, {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 8, 0xAA}), PacketError::BadLength},
        {"kind 5 at 14 bytes", header_bytes(5), PacketError::UnknownKind},
        {"kind 5 at 22 bytes", with_tail(5, zeros(8)), PacketError::UnknownKind},
        {"kind 255 at 40 bytes", with_tail(255, zeros(26)), PacketError::UnknownKind},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_packet(c.bytes);
        // ASSERT, not EXPECT, because error() is read next and applies only to a failed result.
        ASSERT_FALSE(parsed) << c.name;
        EXPECT_EQ(parsed.error(), c.error) << c.name;
    }
}

TEST(ParsePacket, ReadsEndMarkersAndFlags) {
    // Tail reads seq 01 02, timestamp 00 00 03 C0 (960), flags 01: end set and no payload.
    const auto marker = with_tail(1, {0x01, 0x02, 0x00, 0x00, 0x03, 0xC0, 0x01});
    const auto parsed = parse_packet(marker);
    ASSERT_TRUE(parsed);
    const auto& audio = std::get<AudioBody>(parsed->body);
    EXPECT_EQ(audio.seq, 0x0102);
    EXPECT_EQ(audio.timestamp, 0x3C0u);
    EXPECT_TRUE(audio.end);
    EXPECT_FALSE(audio.second_flag);
    EXPECT_TRUE(audio.payload.empty());

    // Source 7, seq 1, timestamp 0, flags 3 (end bit 1 and second flag 2), still with no payload.
    const auto both = with_tail(2, {0, 0, 0, 7, 0, 1, 0, 0, 0, 0, 3});
    const auto relayed = parse_packet(both);
    ASSERT_TRUE(relayed);
    const auto& body = std::get<RelayedAudioBody>(relayed->body);
    EXPECT_EQ(body.source, 7u);
    EXPECT_TRUE(body.audio.end);
    EXPECT_TRUE(body.audio.second_flag);
}

TEST(ParsePacket, KeepsAnySealByteAndBorrowsThePayload) {
    auto bytes = with_tail(1, {0, 5, 0, 0, 0, 0, 0, 0xDE, 0xAD});
    bytes[0] = 7;
    const auto parsed = parse_packet(bytes);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->header.seal, 7);
    const auto& payload = std::get<AudioBody>(parsed->body).payload;
    // The payload is a view into the input at offset 21 (14 header bytes plus 7 audio fields), so
    // the input must outlive the parsed packet.
    EXPECT_EQ(payload.data(), bytes.data() + 21);
    EXPECT_EQ(payload.size(), 2u);
}

TEST(EncodePacket, WritesBigEndianHeaderAtFixedOffsets) {
    std::vector<std::uint8_t> out;
    encode_packet({.seal = 1, .session_id = 0x01020304, .counter = 1}, HelloBody{}, out);
    // Seal 1, kind 0 (hello), big-endian session id and counter, nothing after the header.
    EXPECT_EQ(out, from_hex("01 00 01020304 0000000000000001"));
    // Reuses out, so the comparison holds only if the earlier 14 bytes are replaced, not appended
    // to.
    encode_packet({.seal = 0, .session_id = 2, .counter = 0x1122334455667788}, PingBody{.time_us = 0xAABB}, out);
    EXPECT_EQ(out, from_hex("00 03 00000002 1122334455667788 000000000000AABB"));
}

TEST(EncodePacket, RoundTripsEveryKind) {
    const std::uint8_t opus[] = {0xFC, 0xFF, 0xFE, 0x01};
    const PacketHeader header{.seal = 1, .session_id = 0xCAFEBABE, .counter = 0x0102030405060708};
    // Covers the edges: maximal seq and timestamp, an end marker with no payload, a relayed marker
    // carrying a payload, and an all-ones pong time.
    const PacketBody bodies[] = {
        HelloBody{},
        AudioBody{.seq = 65535, .timestamp = 0xFFFFFFFF, .end = false, .second_flag = true, .payload = opus},
        AudioBody{.seq = 1, .timestamp = 960, .end = true, .second_flag = false, .payload = {}},
        RelayedAudioBody{.source = 42, .audio = {.seq = 9, .timestamp = 1920, .end = true, .payload = opus}},
        PingBody{.time_us = 123456789},
        PongBody{.time_us = ~std::uint64_t(0)},
    };
    std::vector<std::uint8_t> out(64, 0xEE);  // stale content must be replaced
    for (const auto& body : bodies) {
        encode_packet(header, body, out);
        const auto parsed = parse_packet(out);
        ASSERT_TRUE(parsed) << int(kind_of(body));
        EXPECT_EQ(parsed->header.seal, header.seal);
        EXPECT_EQ(parsed->header.session_id, header.session_id);
        EXPECT_EQ(parsed->header.counter, header.counter);
        // ASSERT so that the std::get calls below never meet another alternative.
        ASSERT_EQ(parsed->kind(), kind_of(body));
        auto same_audio = [](const AudioBody& a, const AudioBody& b) {
            return a.seq == b.seq && a.timestamp == b.timestamp && a.end == b.end && a.second_flag == b.second_flag &&
                   std::equal(a.payload.begin(), a.payload.end(), b.payload.begin(), b.payload.end());
        };
        if (auto* a = std::get_if<AudioBody>(&body)) {
            EXPECT_TRUE(same_audio(*a, std::get<AudioBody>(parsed->body)));
        }
        if (auto* r = std::get_if<RelayedAudioBody>(&body)) {
            const auto& got = std::get<RelayedAudioBody>(parsed->body);
            EXPECT_EQ(got.source, r->source);
            EXPECT_TRUE(same_audio(got.audio, r->audio));
        }
        if (auto* p = std::get_if<PingBody>(&body)) {
            EXPECT_EQ(std::get<PingBody>(parsed->body).time_us, p->time_us);
        }
        if (auto* p = std::get_if<PongBody>(&body)) {
            EXPECT_EQ(std::get<PongBody>(parsed->body).time_us, p->time_us);
        }
    }
}

TEST(EncodePacket, GrowsASmallBufferForALargePacket) {
    std::vector<std::uint8_t> out;
    out.reserve(64);
    const std::vector<std::uint8_t> opus(1275, 0x55);
    encode_packet({.seal = 0, .session_id = 1, .counter = 2}, AudioBody{.seq = 1, .payload = opus}, out);
    // 21 fixed bytes plus the 1275-byte payload, beyond the 64 reserved.
    EXPECT_EQ(out.size(), 21u + 1275u);
}

}  // namespace
}  // namespace zarvi::proto
