/*
 * Checks echo_delay_hint, which adds the playback target, each stream's buffer or reported
 * latency, the converters' delay and a further 10 ms, in whole milliseconds kept within 0..500.
 * The hint is computed from explicit EchoDelayInputs and from a rig's worker state, and the engine
 * start passes it to the processing chain only when one is configured.
 */
#include "engine/echo_delay.hpp"

#include <gtest/gtest.h>

#include "engine/engine_support.hpp"

namespace zarvi::voice::testing {
namespace {

TEST(EchoDelayHint, AddsTheBuffersTheConvertersAndTheTargetWithinZeroTo500) {
    // 480 frames at 48 kHz are 10 ms per buffer, so the baseline is 15 + 10 + 10 + 10 = 45.
    const EchoDelayInputs granted{.capture_buffer_frames = 480,
                                  .capture_rate = 48000,
                                  .playback_buffer_frames = 480,
                                  .playback_rate = 48000,
                                  .device_buffer_ms = 10,
                                  .converter_delay_frames = 0,
                                  .playback_target_ms = 15};
    struct Case {
        const char* what;
        EchoDelayInputs inputs;
        std::int32_t hint;
    } cases[] = {
        {"both at 48 kHz with 10 ms granted", granted, 45},
        {"default buffer sizes count the configured duration",
         {.capture_rate = 48000, .playback_rate = 48000, .device_buffer_ms = 25, .playback_target_ms = 15},
         15 + 25 + 25 + 10},
        {"granted sizes round down",
         {.capture_buffer_frames = 1023,
          .capture_rate = 44100,
          .playback_buffer_frames = 96,
          .playback_rate = 48000,
          .device_buffer_ms = 10,
          .playback_target_ms = 15},
         15 + 23 + 2 + 10},
        {"the converters' delays in 48 kHz frames",
         {.capture_rate = 48000, .playback_rate = 48000, .converter_delay_frames = 480 + 479, .playback_target_ms = 15},
         15 + 19 + 10},
        {"the latencies the sound server reports count in place of the buffers",
         {.capture_buffer_frames = 480,
          .capture_rate = 48000,
          .playback_buffer_frames = 480,
          .playback_rate = 48000,
          .capture_latency_us = 23'900,
          .playback_latency_us = 41'100,
          .device_buffer_ms = 10,
          .playback_target_ms = 15},
         15 + 23 + 41 + 10},
        {"a reported latency of one stream only",
         {.capture_rate = 48000,
          .playback_rate = 48000,
          .playback_latency_us = 120'000,
          .device_buffer_ms = 10,
          .playback_target_ms = 15},
         15 + 10 + 120 + 10},
        {"a huge device buffer stops at 500",
         {.capture_rate = 48000, .playback_rate = 48000, .device_buffer_ms = 100000, .playback_target_ms = 15},
         500},
        {"a sum that wraps below zero is 0",
         {.capture_rate = 48000, .playback_rate = 48000, .device_buffer_ms = 0x7fff0000u, .playback_target_ms = 15},
         0},
    };
    // c.what names the failing case in the report.
    for (const Case& c : cases) EXPECT_EQ(echo_delay_hint(c.inputs), c.hint) << c.what;
}

// A rig at 44.1 kHz on both sides adds the two resamplers' output delays to the plain 45 ms sum.
TEST(EchoDelayHint, TheEnginesHintFollowsItsStreamsAndConverters) {
    EngineRig rig = build_rig();
    EXPECT_EQ(echo_delay_hint(rig.state()), 45);
    EngineRig converted = build_rig({.capture_rate = 44100, .playback_rate = 44100});
    // The output delays are counted in 48 kHz frames and converted to milliseconds with integer
    // division, matching the hint's own rounding down. The 959-frame case above gives 19 ms, for
    // example.
    const std::int32_t delays_ms = std::int32_t(
        (output_delay(converted.state().capture_resampler) + output_delay(converted.state().playback_resampler)) *
        1000 / 48000);
    // The delay must be positive, or the check below could not tell a converted rig from a plain
    // one.
    EXPECT_GT(delays_ms, 0);
    EXPECT_EQ(echo_delay_hint(converted.state()), 15 + 10 + 10 + delays_ms + 10);
}

// Only a config with processing gets a processor at start, and that processor already holds the 45
// ms hint.
TEST(EchoDelayHint, TheStartGivesTheHintToAProcessingChainOnly) {
    EngineRig processed = build_rig({.config = {.processing = Processing{}}});
    ASSERT_TRUE(processed.state().processor);
    EXPECT_EQ(processed.state().processor->echo_delay_hint(), 45);
    EngineRig plain = build_rig();
    EXPECT_FALSE(plain.state().processor);
}

}  // namespace
}  // namespace zarvi::voice::testing
