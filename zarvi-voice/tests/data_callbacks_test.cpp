// The data callbacks, driven through streams of the scripted layer in each of
// the four handled formats.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

#include "zarvi/voice/testing/stream_rig.hpp"

namespace zarvi::voice {
namespace {

using testing::capture_rig;
using testing::format_of;
using testing::playback_rig;
using testing::Samples;

// A quiet NaN for the playback cases, where each integer format is expected to turn it into 0.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// The 32-bit limits are the capture inputs at full scale and the saturated playback outputs.
constexpr std::int32_t kI32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kI32Min = std::numeric_limits<std::int32_t>::min();

// Sizes the vector to what the consumer reports, then shrinks it to what pop really returned, so a
// short pop leaves no trailing zeros; an empty ring gives an empty vector.
std::vector<float> pop_all(base::SampleConsumer& consumer) {
    std::vector<float> out(consumer.available());
    out.resize(consumer.pop(out));
    return out;
}

// Visits the variant so the stream receives a span of the held element type, which sends each
// format down its own typed capture path.
void deliver(testing::FakeStream& stream, const Samples& samples) {
    std::visit([&](const auto& v) { stream.deliver(std::span(v)); }, samples);
}

// Lets the playback callback fill a buffer of the same type and size.
Samples fill(testing::FakeStream& stream, Samples buffer) {
    // The buffer is taken by value, so the caller's copy is untouched and the returned one holds
    // what the callback wrote.
    std::visit([&](auto& v) { stream.fill(std::span(v)); }, buffer);
    return buffer;
}

// One frame is channels interleaved samples; pushed is the expected float for each whole frame.
struct CaptureCase {
    const char* what;
    std::uint16_t channels;
    Samples input;
    std::vector<float> pushed;
};

TEST(CaptureCallback, AveragesEachFrameIntoOneFloat) {
    const std::vector<CaptureCase> cases = {
        {"float stereo", 2, std::vector<float>{0.5f, -0.25f}, {0.125f}},
        {"float passes unclamped", 1, std::vector<float>{1.5f, -3.0f}, {1.5f, -3.0f}},
        {"32-bit signed", 1, std::vector<std::int32_t>{kI32Min, 1 << 30, kI32Max, 0}, {-1.0f, 0.5f, 1.0f, 0.0f}},
        {"16-bit signed",
         1,
         std::vector<std::int16_t>{-32768, 16384, 32767, 0},
         {-1.0f, 0.5f, 0.999969482421875f, 0.0f}},
        {"16-bit signed stereo", 2, std::vector<std::int16_t>{32767, -32768}, {-0x1p-16f}},
        {"16-bit unsigned", 1, std::vector<std::uint16_t>{32768, 0, 65535}, {0.0f, -1.0f, 0.999969482421875f}},
        {"trailing partial frame ignored", 2, std::vector<float>{0.5f, 0.5f, 0.25f}, {0.5f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The rig's last argument seeds the drop counter, so still reading 5 afterwards means
        // nothing was counted.
        auto rig = capture_rig(format_of(c.input), c.channels, 48000, 5);
        deliver(rig.stream(), c.input);
        EXPECT_EQ(pop_all(rig.handle.ring_end), c.pushed);
        EXPECT_EQ(rig.counter->load(), 5u);  // nothing dropped, nothing counted
    }
}

// 700 stereo frames whose two channels both hold i average to i, pushed as i times 2^-15, so an
// exact index check shows no frame was lost or reordered however the callback splits the call.
TEST(CaptureCallback, KeepsOrderOverCallsLongerThanItsChunk) {
    auto rig = capture_rig(SampleFormat::I16, 2);
    std::vector<std::int16_t> input;
    for (std::int16_t i = 0; i < 700; ++i) input.insert(input.end(), {i, i});
    rig.stream().deliver(std::span<const std::int16_t>(input));
    const auto pushed = pop_all(rig.handle.ring_end);
    ASSERT_EQ(pushed.size(), 700u);
    for (std::size_t i = 0; i < pushed.size(); ++i) ASSERT_EQ(pushed[i], float(i) * 0x1p-15f);
}

// Worked trace: 100 samples fill the ring; 100 more are all dropped (counter 7 to 107); 30 are
// popped; of the next 50, 30 fit and 20 are dropped (127). The ring then holds old 30..99 followed
// by 30 copies of -1, so index 69 is 99 and index 70 is -1.
TEST(CaptureCallback, FullRingDropsTheNewSamplesAndCountsThemOnce) {
    constexpr std::uint32_t kRate = 100;  // a ring of 100 samples
    auto rig = capture_rig(SampleFormat::F32, 1, kRate, 7);
    std::vector<float> first(kRate);
    std::iota(first.begin(), first.end(), 0.0f);
    rig.stream().deliver(std::span<const float>(first));
    EXPECT_EQ(rig.counter->load(), 7u);

    const std::vector<float> more(kRate, -1.0f);
    rig.stream().deliver(std::span<const float>(more));
    EXPECT_EQ(rig.counter->load(), 107u);

    std::vector<float> head(30);
    ASSERT_EQ(rig.handle.ring_end.pop(head), 30u);
    EXPECT_EQ(head.front(), 0.0f);  // the old samples stayed
    rig.stream().deliver(std::span<const float>(more.data(), 50));
    EXPECT_EQ(rig.counter->load(), 127u);

    const auto rest = pop_all(rig.handle.ring_end);
    ASSERT_EQ(rest.size(), 100u);
    EXPECT_EQ(rest[69], 99.0f);
    EXPECT_EQ(rest[70], -1.0f);
}

// ring is what the engine pushed; expected is the device buffer afterwards, whose type also picks
// the rig's format.
struct PlaybackCase {
    const char* what;
    std::vector<float> ring;
    Samples expected;
};

// Worked cases: 32-bit scales by 2^31 and saturates, so 4.0 gives the maximum; 16-bit scales by
// 32768 and truncates toward zero, so -0.00002 (about -0.66) gives 0; unsigned flips the sign bit
// of the 16-bit value, so 0.5 gives 16384 + 32768 = 49152.
TEST(PlaybackCallback, ConvertsEachSampleToTheDeviceFormat) {
    const std::vector<PlaybackCase> cases = {
        {"float unchanged", {1.5f, -3.0f, 0.25f}, std::vector<float>{1.5f, -3.0f, 0.25f}},
        {"32-bit signed saturates",
         {1.0f, -1.0f, kNaN, 0.5f, -0.5f, 4.0f},
         std::vector<std::int32_t>{kI32Max, kI32Min, 0, 1 << 30, -(1 << 30), kI32Max}},
        {"16-bit signed clamps and truncates",
         {1.0f, -1.0f, 0.5f, -0.00002f, 2.0f, -2.0f, kNaN},
         std::vector<std::int16_t>{32767, -32768, 16384, 0, 32767, -32768, 0}},
        {"16-bit unsigned flips the sign bit",
         {0.0f, 1.0f, -1.0f, 0.5f},
         std::vector<std::uint16_t>{32768, 65535, 0, 49152}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto rig = playback_rig(format_of(c.expected), 1, 48000, 3);
        // Every pushed sample must fit, or the comparison below would test a short ring.
        ASSERT_EQ(rig.handle.ring_end.push(std::span<const float>(c.ring)), c.ring.size());
        Samples buffer = c.expected;
        // Prefilled with 1 so any sample the callback leaves unwritten fails the comparison.
        std::visit([](auto& v) { std::fill(v.begin(), v.end(), 1); }, buffer);
        EXPECT_EQ(fill(rig.stream(), buffer), c.expected);
        EXPECT_EQ(rig.counter->load(), 3u);
    }
}

// samples_1_to_3 are the ring's 0.25, 0.5 and 0.75 in the device format, for example 8192, 16384
// and 24576 in 16-bit signed; silence holds the format's one silent value, 32768 for unsigned.
struct UnderrunCase {
    Samples samples_1_to_3;  // the three samples as the device gets them
    Samples silence;
};

// Each mono ring sample is copied into both channels; the two frames the ring cannot supply get
// silence, and the 11th sample, which is no whole frame, stays 7. The counter goes from 10 to 11:
// one per call, though two frames were missing.
TEST(PlaybackCallback, EmptyRingPlaysSilenceInEveryChannelAndCountsOncePerCall) {
    const std::vector<UnderrunCase> cases = {
        {std::vector<float>{0.25f, 0.5f, 0.75f}, std::vector<float>{0.0f}},
        {std::vector<std::int32_t>{1 << 29, 1 << 30, 3 << 29}, std::vector<std::int32_t>{0}},
        {std::vector<std::int16_t>{8192, 16384, 24576}, std::vector<std::int16_t>{0}},
        {std::vector<std::uint16_t>{40960, 49152, 57344}, std::vector<std::uint16_t>{32768}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(sample_format_name(format_of(c.silence)));
        auto rig = playback_rig(format_of(c.silence), 2, 48000, 10);
        const float ring[] = {0.25f, 0.5f, 0.75f};
        rig.handle.ring_end.push(std::span<const float>(ring));

        // Five stereo frames and one stray sample that is no whole frame.
        std::visit(
            [&](const auto& three) {
                using Vector = std::decay_t<decltype(three)>;
                const auto quiet = std::get<Vector>(c.silence)[0];
                Vector buffer(11, static_cast<typename Vector::value_type>(7));
                rig.stream().fill(std::span(buffer));
                EXPECT_EQ(buffer, (Vector{three[0], three[0], three[1], three[1], three[2], three[2], quiet, quiet,
                                          quiet, quiet, 7}));
            },
            c.samples_1_to_3);
        EXPECT_EQ(rig.counter->load(), 11u);

        // As many samples as silence was played for come late and are
        // dropped, so the rest play at their own time; a call that then
        // finds enough samples counts nothing.
        const float late_then_on_time[] = {0.1f, 0.2f, 0.25f, 0.5f, 0.75f};
        rig.handle.ring_end.push(std::span<const float>(late_then_on_time));
        std::visit(
            [&](const auto& three) {
                auto three_frames = three;
                three_frames.resize(6);
                rig.stream().fill(std::span(three_frames));
                EXPECT_EQ(three_frames, (std::decay_t<decltype(three)>{three[0], three[0], three[1], three[1],
                                                                       three[2], three[2]}));
            },
            c.samples_1_to_3);
        EXPECT_EQ(rig.counter->load(), 11u);
    }
}

// Three calls before anything is pushed all play zeros and count nothing; after one sample is
// pushed, a call that runs short counts 1 and the next empty call counts 2.
TEST(PlaybackCallback, SilenceBeforeTheFirstSampleIsNoUnderrun) {
    // Opened and started before the engine takes it, the stream plays
    // silence until the engine first fills its ring.
    auto rig = playback_rig(SampleFormat::F32, 1);
    std::vector<float> out(480, 7.0f);
    for (int call = 0; call < 3; ++call) rig.stream().fill(std::span(out));
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float s) { return s == 0.0f; }));
    EXPECT_EQ(rig.counter->load(), 0u);

    const float ring[] = {0.25f};
    rig.handle.ring_end.push(std::span<const float>(ring));
    rig.stream().fill(std::span(out));
    EXPECT_EQ(out[0], 0.25f);
    EXPECT_EQ(rig.counter->load(), 1u) << "once fed, a call that runs dry counts";
    rig.stream().fill(std::span(out));
    EXPECT_EQ(rig.counter->load(), 2u);
}

// One 600-sample call must return the whole ring in order, with no underrun counted.
TEST(PlaybackCallback, KeepsOrderOverCallsLongerThanItsChunk) {
    auto rig = playback_rig(SampleFormat::F32, 1);
    std::vector<float> ring(600);
    std::iota(ring.begin(), ring.end(), 0.0f);
    rig.handle.ring_end.push(std::span<const float>(ring));
    std::vector<float> out(600);
    rig.stream().fill(std::span(out));
    EXPECT_EQ(out, ring);
    EXPECT_EQ(rig.counter->load(), 0u);
}

}  // namespace
}  // namespace zarvi::voice
