#include "engine/engine_commands.hpp"

#include <gtest/gtest.h>

#include "engine/capture_path.hpp"
#include "engine/echo_delay.hpp"
#include "engine/engine_support.hpp"

namespace zarvi::voice::testing {
namespace {

constexpr std::size_t kSecondMic = 2;

RigOptions with_second_devices(std::uint32_t capture_rate, std::uint32_t mic_rate, std::uint32_t speaker_rate) {
    FakeDevice mic = fake_device("Mic 2", StreamDirection::Input, mic_rate);
    FakeDevice speaker = fake_device("Speaker 2", StreamDirection::Output, speaker_rate);
    mic.config->channels = 1;
    speaker.config->channels = 1;
    return RigOptions{.capture_rate = capture_rate, .playback_rate = 48000, .extra_devices = {mic, speaker}};
}

CaptureStreamHandle open_mic(EngineRig& rig, const std::string& name) {
    auto opened = open_capture_stream(*rig.host, name, 10, rig.state().stats->capture_overflows);
    EXPECT_TRUE(opened) << opened.error().to_string();
    return std::move(*opened);
}

PlaybackStreamHandle open_speaker(EngineRig& rig, const std::string& name) {
    auto opened = open_playback_stream(*rig.host, name, 10, rig.state().stats->playback_underruns);
    EXPECT_TRUE(opened) << opened.error().to_string();
    return std::move(*opened);
}

TEST(EngineCommands, ACaptureStreamOfTheSameRateKeepsTheConvertersPendingInput) {
    EngineRig rig = build_rig(with_second_devices(44100, 44100, 48000));
    FakeStream& old_stream = rig.capture_stream();
    // Less than a 10 ms chunk waits in the converter.
    rig.deliver(tone(300));
    ASSERT_TRUE(capture_step(rig.state()));
    ASSERT_EQ(rig.state().capture_resampler.pending_frames(), 300u);
    rig.deliver(tone(100));

    ASSERT_TRUE(apply_command(rig.state(), ReplaceCapture{open_mic(rig, "Mic 2")}));
    EXPECT_EQ(rig.state().capture_resampler.pending_frames(), 300u);
    EXPECT_EQ(rig.state().capture.device_name, "Mic 2");
    EXPECT_TRUE(old_stream.dropped);
    EXPECT_EQ(rig.state().capture.ring_end.available(), 0u) << "samples of the old ring are lost";
    EXPECT_EQ(rig.state().capture_read.size(), 4410u);
}

TEST(EngineCommands, ACaptureStreamOfAnotherRateDiscardsThePendingInput) {
    EngineRig rig = build_rig(with_second_devices(44100, 32000, 48000));
    rig.deliver(tone(300));
    ASSERT_TRUE(capture_step(rig.state()));
    ASSERT_EQ(rig.state().capture_resampler.pending_frames(), 300u);

    ASSERT_TRUE(apply_command(rig.state(), ReplaceCapture{open_mic(rig, "Mic 2")}));
    EXPECT_EQ(rig.state().capture_resampler.pending_frames(), 0u);
    EXPECT_EQ(rig.state().capture_resampler.chunk(), 320u);
    EXPECT_EQ(rig.state().capture_read.size(), 3200u);
    EXPECT_EQ(rig.state().capture.sample_rate, 32000u);
}

TEST(EngineCommands, AReplacementRateThatCannotBeConvertedFailsAndClosesTheNewStream) {
    EngineRig rig = build_rig(with_second_devices(48000, 44101, 48000));
    auto failed = apply_command(rig.state(), ReplaceCapture{open_mic(rig, "Mic 2")});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string().rfind("cannot convert 44101 Hz to 48000 Hz", 0), 0u)
        << failed.error().to_string();
    EXPECT_TRUE(stream_of(*rig.host, kSecondMic).dropped);
    EXPECT_FALSE(rig.capture_stream().dropped);
    EXPECT_EQ(rig.state().capture.device_name, "Mic");
}

TEST(EngineCommands, APlaybackStreamReplacesTheOldRingAndRate) {
    EngineRig rig = build_rig(with_second_devices(48000, 48000, 44100));
    ASSERT_EQ(rig.state().playback.ring_end.push(std::vector<float>(500, 0.5f)), 500u);
    FakeStream& old_stream = rig.playback_stream();

    ASSERT_TRUE(apply_command(rig.state(), ReplacePlayback{open_speaker(rig, "Speaker 2")}));
    EXPECT_TRUE(old_stream.dropped);
    EXPECT_EQ(rig.state().playback.device_name, "Speaker 2");
    EXPECT_EQ(rig.state().playback.ring_end.filled(), 0u);
    EXPECT_TRUE(rig.state().playback_staging.empty());
    EXPECT_GE(rig.state().playback_staging.capacity(), 4410u);
    EXPECT_GT(output_delay(rig.state().playback_resampler), 0u);
}

TEST(EngineCommands, UpdateProcessingBuildsTheChainOnceAndKeepsIt) {
    EngineRig rig = build_rig();
    WorkerState& state = rig.state();
    ASSERT_FALSE(state.processor);
    const Processing all_off{
        .echo_cancellation = false, .noise_suppression = NoiseSuppression::off, .auto_gain = false};
    ASSERT_TRUE(apply_command(state, UpdateProcessing{Processing{}}));
    ASSERT_TRUE(state.processor);
    EXPECT_EQ(state.processor->settings(), Processing{});
    EXPECT_EQ(state.processor->echo_delay_hint(), 45);

    ASSERT_TRUE(apply_command(state, UpdateProcessing{all_off}));
    ASSERT_TRUE(state.processor) << "all switches off keep the chain";
    EXPECT_EQ(state.processor->settings(), all_off);
}

TEST(EngineCommands, EveryCommandRefreshesTheEchoDelayHint) {
    EngineRig rig = build_rig(with_second_devices(48000, 48000, 44100));
    WorkerState& state = rig.state();
    ASSERT_TRUE(apply_command(state, UpdateProcessing{Processing{}}));
    state.processor->set_echo_delay_hint(-1);
    ASSERT_TRUE(apply_command(state, ReplaceCapture{open_mic(rig, "Mic 2")}));
    EXPECT_EQ(state.processor->echo_delay_hint(), 45);
    ASSERT_TRUE(apply_command(state, ReplacePlayback{open_speaker(rig, "Speaker 2")}));
    EXPECT_EQ(state.processor->echo_delay_hint(), echo_delay_hint(state));
    EXPECT_GT(echo_delay_hint(state), 45) << "the playback converter adds its delay";
}

TEST(EngineCommands, QueuedCommandsAreAppliedInOrderAndAGoneSenderIsNoError) {
    EngineRig rig = build_rig(with_second_devices(48000, 48000, 48000));
    ASSERT_TRUE(rig.engine.handle.commands.send(UpdateProcessing{Processing{.auto_gain = false}}));
    ASSERT_TRUE(rig.engine.handle.commands.send(ReplaceCapture{open_mic(rig, "Mic 2")}));
    ASSERT_TRUE(rig.engine.handle.commands.send(UpdateProcessing{Processing{.echo_cancellation = false}}));
    ASSERT_TRUE(apply_commands(rig.state()));
    EXPECT_EQ(rig.state().capture.device_name, "Mic 2");
    EXPECT_FALSE(rig.state().processor->settings().echo_cancellation);
    EXPECT_TRUE(rig.state().processor->settings().auto_gain);

    rig.engine.handle.commands = base::Sender<EngineCommand>();
    EXPECT_TRUE(apply_commands(rig.state()));
}

}  // namespace
}  // namespace zarvi::voice::testing
