/*
 * Checks the Opus wrapper: the error text built from libopus codes, one frame through encoder and
 * decoder including concealment and in-band error correction, and the failures for a malformed
 * packet and for an encode with no output room.
 */
#include <gtest/gtest.h>

#include <array>

#include "codec/opus_encoder.hpp"
#include "codec/opus_error.hpp"
#include "engine/engine_support.hpp"
#include "codec/opus_decoder.hpp"

namespace zarvi::voice::testing {
namespace {

TEST(OpusError, NamesTheCallAndLibopussText) {
    struct Case {
        int code;
        const char* text;
    } cases[] = {
        {-1, "invalid argument"},
        {-2, "buffer too small"},
        {-3, "internal error"},
        {-4, "corrupted stream"},
        {-5, "request not implemented"},
        {-6, "invalid state"},
        {-7, "memory allocation failed"},
        {-8, "unknown error"},
        {-9, "unknown error"},
        {-1000, "unknown error"},
        {0, "unknown error"},
        {3, "unknown error"},
    };
    // Codes -1 to -7 each get their own text; any other code, including 0 and positive values,
    // falls back to "unknown error".
    for (const Case& c : cases) {
        EXPECT_EQ(opus_error("opus_decode_float", c.code).to_string(), std::string("opus_decode_float: ") + c.text)
            << c.code;
    }
}

TEST(OpusCodec, EncodedFramesDecodeConcealAndCorrectErrors) {
    auto encoder = OpusEncoderHandle::create({.bitrate = 64000, .inband_fec = true, .packet_loss_percent = 5});
    ASSERT_TRUE(encoder);
    const auto audio = tone(960 * 3, 0.5f);
    std::array<std::uint8_t, 1500> packet{};
    auto bytes = encoder->encode(std::span<const float, 960>(audio.data(), 960), packet);
    ASSERT_TRUE(bytes);
    EXPECT_GT(*bytes, 0u);

    auto decoder = OpusDecoderHandle::create();
    ASSERT_TRUE(decoder);
    std::array<float, 960> out{};
    const std::span<const std::uint8_t> payload(packet.data(), *bytes);
    // The plain decode, the concealment and the error-correction decode each yield one full
    // 960-sample frame.
    EXPECT_EQ(decoder->decode(payload, out), 960u);
    EXPECT_EQ(decoder->conceal(out), 960u);
    EXPECT_EQ(decoder->decode_fec(payload, out), 960u);

    // A two-byte payload that libopus rejects; the error names the decode call that failed.
    const std::uint8_t no_frames[] = {0x03, 0x00};
    auto corrupt = decoder->decode(no_frames, out);
    ASSERT_FALSE(corrupt);
    EXPECT_EQ(corrupt.error().to_string(), "opus_decode_float: corrupted stream");
}

TEST(OpusCodec, AnEncodeWithNoRoomFails) {
    auto encoder = OpusEncoderHandle::create({.bitrate = 64000});
    ASSERT_TRUE(encoder);
    const auto audio = tone(960, 0.5f);
    std::array<std::uint8_t, 1> packet{};
    // first(0) passes an output span of zero bytes, which libopus refuses as an invalid argument
    // rather than as a small buffer.
    auto failed = encoder->encode(std::span<const float, 960>(audio.data(), 960), std::span(packet).first(0));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "opus_encode_float: invalid argument");
}

}  // namespace
}  // namespace zarvi::voice::testing
