/*
 * Tests for open_packet, which takes a received datagram and a VoiceLink and returns the parsed
 * body, or nothing when the datagram is refused. The fixture plays the relay. It seals bodies with
 * the server-to-client key derived from a fixed secret, and the link receives with that same key.
 * Refusals (bad sizes, a wrong seal byte or kind, a wrong key or session, any flipped bit, a
 * replay) must leave the link's replay window unchanged. Accepted audio is read in place. An
 * unsealed link parses plain packets and never touches the window.
 */
#include "net/open_packet.hpp"

#include <gtest/gtest.h>

#include "hex.hpp"
#include "seal_raw.hpp"
#include "zarvi/proto/seal.hpp"

namespace zarvi::voice {
namespace {

using proto::KeyDirection;

constexpr std::uint32_t kSession = 0x0A0B0C0D;

proto::SessionSecret test_secret() {
    proto::SessionSecret secret;
    // Fills the secret with 200, 199, 198, … so every run derives the same keys.
    for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = std::uint8_t(200 - i);
    return secret;
}

// What the relay seals for this client, and the client's own view of the link.
struct SealedLinkFixture : ::testing::Test {
    proto::VoiceKey relay_send = proto::derive_voice_key(test_secret(), KeyDirection::ServerToClient);
    proto::VoiceKey client_send = proto::derive_voice_key(test_secret(), KeyDirection::ClientToServer);
    VoiceLink link;

    SealedLinkFixture() {
        link.session_id = kSession;
        link.sealed = true;
        // The link opens what the relay seals, so a body sealed with relay_send authenticates.
        link.receive_key = relay_send;
    }

    std::vector<std::uint8_t> from_relay(std::uint64_t counter, const proto::PacketBody& body,
                                         std::uint32_t session = kSession) {
        std::vector<std::uint8_t> out;
        proto::seal_packet(session, counter, body, relay_send, out);
        return out;
    }

    std::optional<proto::PacketBody> open(std::vector<std::uint8_t> datagram) {
        // The datagram is taken by value, so callers can pass tampered copies, and its full size
        // is passed as the received count.
        return open_packet(link, datagram, datagram.size());
    }

    void expect_window(std::optional<std::uint64_t> highest, std::uint64_t bitmap) {
        EXPECT_EQ(link.window.highest, highest);
        EXPECT_EQ(link.window.bitmap, bitmap);
    }
};

TEST_F(SealedLinkFixture, OpensRelayedAudioInPlace) {
    const std::uint8_t opus[] = {0xFC, 0x01, 0x02};
    auto datagram = from_relay(1, proto::RelayedAudioBody{.source = 77, .audio = {.seq = 4, .payload = opus}});
    const auto body = open_packet(link, datagram, datagram.size());
    ASSERT_TRUE(body);
    const auto& relayed = std::get<proto::RelayedAudioBody>(*body);
    EXPECT_EQ(relayed.source, 77u);
    // The payload is a view into the datagram's own buffer at byte 25, not a copy, so it stays
    // valid only while the datagram lives.
    EXPECT_EQ(relayed.audio.payload.data(), datagram.data() + 25);
    EXPECT_EQ(std::vector<std::uint8_t>(relayed.audio.payload.begin(), relayed.audio.payload.end()),
              std::vector<std::uint8_t>({0xFC, 0x01, 0x02}));
    // After counter 1, highest is 1 and the bitmap has only the bit for the highest counter set.
    expect_window(1, 1);
}

TEST_F(SealedLinkFixture, RefusalsLeaveTheWindowAsItWas) {
    // Counter 10 is accepted first, so every refusal below must leave the window at highest 10,
    // bitmap 1.
    ASSERT_TRUE(open(from_relay(10, proto::PongBody{.time_us = 5})));
    auto pong = from_relay(11, proto::PongBody{.time_us = 6});
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        {"13 bytes", std::vector<std::uint8_t>(13, 1)},
        {"29 bytes", std::vector<std::uint8_t>(pong.begin(), pong.begin() + 29)},
        {"seal byte 0",
         [&] {
             auto b = pong;
             b[0] = 0;
             return b;
         }()},
        {"kind 9",
         [&] {
             auto b = pong;
             b[1] = 9;
             return b;
         }()},
        {"sealed with the client's send key",
         [&] {
             std::vector<std::uint8_t> out;
             // This key is derived for the client-to-server direction, so the link's receive key
             // cannot authenticate it.
             proto::seal_packet(kSession, 11, proto::PongBody{.time_us = 6}, client_send, out);
             return out;
         }()},
        {"another client's session id", from_relay(11, proto::PongBody{.time_us = 6}, kSession + 1)},
        {"authentic but a ping of 23 plain bytes",
         proto::testing::seal_raw(proto::testing::from_hex("01 03 0A0B0C0D 000000000000000B 0000000000000000 00"),
                                  relay_send)},
        {"replay of counter 10", from_relay(10, proto::PongBody{.time_us = 5})},
    };
    for (auto& c : cases) {
        EXPECT_FALSE(open(c.bytes)) << c.name;
        expect_window(10, 1);
    }
    // Flips the top bit of each byte in turn, header included; every single change must be
    // refused.
    for (std::size_t byte = 0; byte < pong.size(); ++byte) {
        auto tampered = pong;
        tampered[byte] ^= 0x80;
        EXPECT_FALSE(open(tampered)) << "byte " << byte;
        expect_window(10, 1);
    }
    EXPECT_TRUE(open(pong));
    // Counter 11 now becomes highest, and the bitmap 0b11 records both 11 and 10 as seen.
    expect_window(11, 0b11);
}

TEST_F(SealedLinkFixture, AcceptsASealedHelloOfThirtyBytes) {
    auto hello = from_relay(0, proto::HelloBody{});
    ASSERT_EQ(hello.size(), 30u);
    EXPECT_TRUE(open(hello));
}

TEST_F(SealedLinkFixture, SameDatagramTwiceIsAcceptedOnce) {
    const auto ping = from_relay(3, proto::PingBody{.time_us = 1});
    EXPECT_TRUE(open(ping));
    // The second copy carries the same counter 3 and is refused as a replay.
    EXPECT_FALSE(open(ping));
}

TEST_F(SealedLinkFixture, ReceivedCountIsBoundedByTheBuffer) {
    auto pong = from_relay(1, proto::PongBody{});
    // A received count one past the buffer's end is refused rather than read.
    EXPECT_FALSE(open_packet(link, pong, pong.size() + 1));
}

TEST(PlainLink, ParsesWithoutSealOrReplayFilter) {
    VoiceLink link;
    link.session_id = kSession;
    link.sealed = false;
    std::vector<std::uint8_t> ping;
    proto::encode_packet({.seal = 0, .session_id = kSession, .counter = 4}, proto::PingBody{.time_us = 9}, ping);
    EXPECT_TRUE(open_packet(link, ping, ping.size()));
    // Without a replay filter, the same counter 4 is accepted again, and the window stays empty.
    EXPECT_TRUE(open_packet(link, ping, ping.size()));
    EXPECT_FALSE(link.window.highest);

    auto sealed_byte = ping;
    sealed_byte[0] = 1;
    // A plain link refuses a datagram whose first byte marks it as sealed.
    EXPECT_FALSE(open_packet(link, sealed_byte, sealed_byte.size()));
}

}  // namespace
}  // namespace zarvi::voice
