/*
 * Checks that seal_packet writes the 14-byte header in plain text, then the body encrypted with
 * ChaCha20-Poly1305 and a 16-byte tag, using the header as associated data and the counter as
 * nonce. It also checks that unseal_packet opens only with the matching key, refuses malformed or
 * tampered input without changing it, and passes authentic plaintext to the parser. The reference
 * check calls OpenSSL directly. kSend and kReceive come from one secret but opposite directions,
 * so neither opens the other's packets.
 */
#include "zarvi/proto/seal.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "hex.hpp"
#include "seal_raw.hpp"

namespace zarvi::proto {
namespace {

SessionSecret test_secret() {
    SessionSecret secret;
    // Bytes 0, 1, 2, ... give the same keys on every run.
    for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = std::uint8_t(i);
    return secret;
}

const VoiceKey kSend = derive_voice_key(test_secret(), KeyDirection::ClientToServer);
const VoiceKey kReceive = derive_voice_key(test_secret(), KeyDirection::ServerToClient);

TEST(SealPacket, HasTheSealedLengthOfEachKind) {
    const std::uint8_t opus[10] = {};
    // Header, plain body and tag: hello 14+16 = 30, ping or pong 14+8+16 = 38, audio with 10
    // payload bytes 14+7+10+16 = 47, relayed end marker 14+4+7+16 = 41.
    struct Case {
        PacketBody body;
        std::size_t length;
    } cases[] = {
        {HelloBody{}, 30},
        {PingBody{.time_us = 1}, 38},
        {PongBody{.time_us = 1}, 38},
        {AudioBody{.seq = 1, .payload = opus}, 47},
        {RelayedAudioBody{.source = 3, .audio = {.end = true}}, 41},
    };
    std::vector<std::uint8_t> out;
    for (const auto& c : cases) {
        // Arguments are session id, counter, body, key and output; out is reused, so each exact
        // length also shows earlier content is dropped.
        seal_packet(77, 1, c.body, kSend, out);
        EXPECT_EQ(out.size(), c.length) << int(kind_of(c.body));
    }
}

TEST(SealPacket, IsTheRfcAeadWithTheHeaderAsDataAndTheCounterAsNonce) {
    std::vector<std::uint8_t> sealed;
    seal_packet(0x01020304, 5, PingBody{.time_us = 0x1122334455667788}, kSend, sealed);
    ASSERT_EQ(sealed.size(), 38u);
    // seal_packet sets seal byte 1 itself.
    const auto header = testing::from_hex("01 03 01020304 0000000000000005");
    EXPECT_TRUE(std::equal(header.begin(), header.end(), sealed.begin()));

    // Four zero bytes, then the 8-byte counter big-endian, so counter 5 ends in 05.
    const std::uint8_t nonce[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
    const std::uint8_t plain[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex2(ctx, EVP_chacha20_poly1305(), kSend.data(), nonce, nullptr);
    int length = 0;
    // A null output makes this update take the header as associated data only.
    EVP_EncryptUpdate(ctx, nullptr, &length, header.data(), int(header.size()));
    std::uint8_t cipher[8];
    EVP_EncryptUpdate(ctx, cipher, &length, plain, sizeof plain);
    EVP_EncryptFinal_ex(ctx, nullptr, &length);
    std::uint8_t tag[16];
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag);
    EVP_CIPHER_CTX_free(ctx);
    // The ciphertext starts right after the header at 14, and the tag follows at 22, ending at 38.
    EXPECT_TRUE(std::equal(cipher, cipher + 8, sealed.begin() + 14));
    EXPECT_TRUE(std::equal(tag, tag + 16, sealed.begin() + 22));
}

TEST(SealPacket, IsDeterministicPerCounterAndDiffersAcrossCounters) {
    std::vector<std::uint8_t> first, again, next;
    seal_packet(9, 100, PingBody{.time_us = 42}, kSend, first);
    seal_packet(9, 100, PingBody{.time_us = 42}, kSend, again);
    seal_packet(9, 101, PingBody{.time_us = 42}, kSend, next);
    EXPECT_EQ(first, again);
    // A new counter gives a new nonce, so both the ciphertext and the tag must change.
    EXPECT_FALSE(std::equal(first.begin() + 14, first.begin() + 22, next.begin() + 14));
    EXPECT_FALSE(std::equal(first.end() - 16, first.end(), next.end() - 16));
}

TEST(UnsealPacket, OpensWithTheMatchingKeyOnly) {
    std::vector<std::uint8_t> sealed;
    const std::uint8_t opus[] = {1, 2, 3};
    seal_packet(5, 8, RelayedAudioBody{.source = 6, .audio = {.seq = 2, .timestamp = 960, .payload = opus}}, kReceive,
                sealed);
    auto copy = sealed;
    // The failed attempt must leave the buffer as it was, so the same bytes can still be opened
    // with the right key next.
    EXPECT_EQ(unseal_packet(copy, kSend).error(), PacketError::AuthFailed);
    EXPECT_EQ(copy, sealed);
    const auto opened = unseal_packet(copy, kReceive);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->header.counter, 8u);
    const auto& relayed = std::get<RelayedAudioBody>(opened->body);
    EXPECT_EQ(relayed.source, 6u);
    EXPECT_EQ(std::vector<std::uint8_t>(relayed.audio.payload.begin(), relayed.audio.payload.end()),
              std::vector<std::uint8_t>({1, 2, 3}));
}

TEST(UnsealPacket, AnyFlippedBitFailsTheTagAndLeavesTheBytesAlone) {
    std::vector<std::uint8_t> sealed;
    const std::uint8_t opus[] = {9, 9, 9, 9};
    seal_packet(5, 3, AudioBody{.seq = 1, .payload = opus}, kSend, sealed);
    // Flips every bit of header, ciphertext and tag. A header flip may fail as BadVersion or
    // UnknownKind instead of AuthFailed, so only failure is asserted.
    for (std::size_t byte = 0; byte < sealed.size(); ++byte) {
        for (int bit = 0; bit < 8; ++bit) {
            auto tampered = sealed;
            tampered[byte] ^= std::uint8_t(1 << bit);
            const auto before = tampered;
            const auto opened = unseal_packet(tampered, kSend);
            ASSERT_FALSE(opened) << byte << ":" << bit;
            EXPECT_EQ(tampered, before);
        }
    }
}

TEST(UnsealPacket, RefusesInOrderBeforeAnyCryptographicWork) {
    std::vector<std::uint8_t> hello;
    seal_packet(1, 0, HelloBody{}, kSend, hello);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        PacketError error;
    } cases[] = {
        {"13 bytes", std::vector<std::uint8_t>(hello.begin(), hello.begin() + 13), PacketError::TooShort},
        {"29 bytes", std::vector<std::uint8_t>(hello.begin(), hello.begin() + 29), PacketError::TooShort},
        {"seal byte 0",
         [&] {
             auto b = hello;
             b[0] = 0;
             return b;
         }(),
         PacketError::BadVersion},
        {"seal byte 2",
         [&] {
             auto b = hello;
             b[0] = 2;
             return b;
         }(),
         PacketError::BadVersion},
        {"kind 5",
         [&] {
             auto b = hello;
             b[1] = 5;
             return b;
         }(),
         PacketError::UnknownKind},
    };
    // Each case gets a format error, not AuthFailed, so length, seal byte and kind are judged
    // first. Under 14 bytes or under 14+16 is TooShort, and only seal byte 1 passes.
    for (auto& c : cases) EXPECT_EQ(unseal_packet(c.bytes, kSend).error(), c.error) << c.name;
    // The unaltered packet opens, so each failure above comes from its single change.
    EXPECT_TRUE(unseal_packet(hello, kSend));
}

TEST(UnsealPacket, AuthenticBytesThatDoNotParseAreRefusedByTheParser) {
    // A sealed ping whose plain length is 23: one body byte too many.
    auto plain = testing::from_hex("01 03 00000001 0000000000000000 0000000000000000 00");
    // seal_raw authenticates the bytes as seal_packet would, so the tag passes and only the
    // parser's 22-byte ping rule refuses them.
    const auto sealed = testing::seal_raw(plain, kSend);
    auto bytes = sealed;
    EXPECT_EQ(unseal_packet(bytes, kSend).error(), PacketError::BadLength);
}

}  // namespace
}  // namespace zarvi::proto
