/*
 * Checks how the engine worker swaps its capture or playback stream and updates its processing
 * chain while it runs. A capture stream at the same rate keeps the converter's pending input, and
 * one at a new rate resets it. A new playback stream empties the ring and staging and rebuilds the
 * converter, and every command recomputes the echo delay hint. Replaced streams go to a
 * StreamReleaser that stops them on its "voice-release" thread; when its slots are full, the
 * command waits in waiting_command, later commands wait behind it, and passes go on.
 */
#include "engine/engine_commands.hpp"

#include <gtest/gtest.h>

#include "engine/capture_path.hpp"
#include "engine/echo_delay.hpp"
#include "engine/engine_pass.hpp"
#include "engine/engine_support.hpp"
#include "engine/stream_releaser.hpp"

namespace zarvi::voice::testing {
namespace {

// The index under which stream_of finds the stream opened on Mic 2 in these tests.
constexpr std::size_t kSecondMic = 2;

// Adds a mono Mic 2 and Speaker 2 at their own rates, beside the rig's devices at capture_rate and
// 48 kHz playback.
RigOptions with_second_devices(std::uint32_t capture_rate, std::uint32_t mic_rate, std::uint32_t speaker_rate) {
    FakeDevice mic = fake_device("Mic 2", StreamDirection::Input, mic_rate);
    FakeDevice speaker = fake_device("Speaker 2", StreamDirection::Output, speaker_rate);
    mic.config->channels = 1;
    speaker.config->channels = 1;
    return RigOptions{.capture_rate = capture_rate, .playback_rate = 48000, .extra_devices = {mic, speaker}};
}

CaptureStreamHandle open_mic(EngineRig& rig, const std::string& name) {
    // The new stream reports overflows into the rig's own counter, so the stats stay continuous
    // across a swap.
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
    // These 100 samples are left in the old ring and are dropped with it, as checked below.
    rig.deliver(tone(100));

    ASSERT_TRUE(apply_command(rig.state(), ReplaceCapture{open_mic(rig, "Mic 2")}));
    // Mic 2 is also at 44.1 kHz, so the same converter and its 300 pending frames are kept.
    EXPECT_EQ(rig.state().capture_resampler.pending_frames(), 300u);
    EXPECT_EQ(rig.state().capture.device_name, "Mic 2");
    EXPECT_TRUE(eventually([&] { return old_stream.dropped.load(); }));
    EXPECT_EQ(rig.state().capture.ring_end.available(), 0u) << "samples of the old ring are lost";
    // 4410 is 100 ms at 44.1 kHz, the same read size as before the swap.
    EXPECT_EQ(rig.state().capture_read.size(), 4410u);
}

TEST(EngineCommands, ACaptureStreamOfAnotherRateDiscardsThePendingInput) {
    EngineRig rig = build_rig(with_second_devices(44100, 32000, 48000));
    rig.deliver(tone(300));
    ASSERT_TRUE(capture_step(rig.state()));
    ASSERT_EQ(rig.state().capture_resampler.pending_frames(), 300u);

    ASSERT_TRUE(apply_command(rig.state(), ReplaceCapture{open_mic(rig, "Mic 2")}));
    EXPECT_EQ(rig.state().capture_resampler.pending_frames(), 0u);
    // At 32 kHz a chunk is 320 frames (10 ms) and a read is 3200 (100 ms). The converter was
    // rebuilt, so the old pending input is gone.
    EXPECT_EQ(rig.state().capture_resampler.chunk(), 320u);
    EXPECT_EQ(rig.state().capture_read.size(), 3200u);
    EXPECT_EQ(rig.state().capture.sample_rate, 32000u);
}

TEST(EngineCommands, AReplacementRateThatCannotBeConvertedFailsAndClosesTheNewStream) {
    EngineRig rig = build_rig(with_second_devices(48000, 384001, 48000));
    auto failed = apply_command(rig.state(), ReplaceCapture{open_mic(rig, "Mic 2")});
    ASSERT_FALSE(failed);
    // rfind(..., 0) == 0 is a starts-with test on the error text.
    EXPECT_EQ(failed.error().to_string().rfind("cannot convert 384001 Hz to 48000 Hz", 0), 0u)
        << failed.error().to_string();
    FakeStream& refused = stream_of(*rig.host, kSecondMic);
    // The refused stream must still be stopped, on the releaser's thread rather than the caller's,
    // while the old capture stays in use.
    EXPECT_TRUE(eventually([&] { return refused.dropped.load(); }));
    EXPECT_EQ(refused.dropped_by, "voice-release");
    EXPECT_FALSE(rig.capture_stream().dropped);
    EXPECT_EQ(rig.state().capture.device_name, "Mic");
}

TEST(EngineCommands, APlaybackStreamReplacesTheOldRingAndRate) {
    EngineRig rig = build_rig(with_second_devices(48000, 48000, 44100));
    // Pre-filled so the swap can be seen to discard the old ring's contents.
    ASSERT_EQ(rig.state().playback.ring_end.push(std::vector<float>(500, 0.5f)), 500u);
    FakeStream& old_stream = rig.playback_stream();

    ASSERT_TRUE(apply_command(rig.state(), ReplacePlayback{open_speaker(rig, "Speaker 2")}));
    EXPECT_TRUE(eventually([&] { return old_stream.dropped.load(); }));
    EXPECT_EQ(rig.state().playback.device_name, "Speaker 2");
    EXPECT_EQ(rig.state().playback.ring_end.filled(), 0u);
    EXPECT_TRUE(rig.state().playback_staging.empty());
    // 4410 is 100 ms at the new 44.1 kHz rate. The 48 kHz to 44.1 kHz converter now in place
    // reports a nonzero output delay.
    EXPECT_GE(rig.state().playback_staging.capacity(), 4410u);
    EXPECT_GT(output_delay(rig.state().playback_resampler), 0u);
}

TEST(EngineCommands, UpdateProcessingBuildsTheChainOnceAndKeepsIt) {
    EngineRig rig = build_rig();
    WorkerState& state = rig.state();
    ASSERT_FALSE(state.processor);
    const Processing all_off{
        .echo_cancellation = false, .noise_suppression = NoiseSuppression::off, .auto_gain = false};
    // The first UpdateProcessing builds the chain and gives it the current hint at once.
    ASSERT_TRUE(apply_command(state, UpdateProcessing{Processing{}}));
    ASSERT_TRUE(state.processor);
    EXPECT_EQ(state.processor->settings(), Processing{});
    EXPECT_EQ(state.processor->echo_delay_hint(), 45);

    ASSERT_TRUE(apply_command(state, UpdateProcessing{all_off}));
    // Switching everything off only changes the settings; the chain object stays.
    ASSERT_TRUE(state.processor) << "all switches off keep the chain";
    EXPECT_EQ(state.processor->settings(), all_off);
}

TEST(EngineCommands, EveryCommandRefreshesTheEchoDelayHint) {
    EngineRig rig = build_rig(with_second_devices(48000, 48000, 44100));
    WorkerState& state = rig.state();
    ASSERT_TRUE(apply_command(state, UpdateProcessing{Processing{}}));
    // A value that can never be computed, so any refresh is visible.
    state.processor->set_echo_delay_hint(-1);
    ASSERT_TRUE(apply_command(state, ReplaceCapture{open_mic(rig, "Mic 2")}));
    // Mic 2 at 48 kHz needs no converter, so the hint is back at the plain 45.
    EXPECT_EQ(state.processor->echo_delay_hint(), 45);
    ASSERT_TRUE(apply_command(state, ReplacePlayback{open_speaker(rig, "Speaker 2")}));
    EXPECT_EQ(state.processor->echo_delay_hint(), echo_delay_hint(state));
    // Speaker 2 at 44.1 kHz adds its converter's delay to the hint.
    EXPECT_GT(echo_delay_hint(state), 45) << "the playback converter adds its delay";
}

TEST(EngineCommands, QueuedCommandsAreAppliedInOrderAndAGoneSenderIsNoError) {
    EngineRig rig = build_rig(with_second_devices(48000, 48000, 48000));
    ASSERT_TRUE(rig.engine.handle.commands.send(UpdateProcessing{Processing{.auto_gain = false}}));
    ASSERT_TRUE(rig.engine.handle.commands.send(ReplaceCapture{open_mic(rig, "Mic 2")}));
    ASSERT_TRUE(rig.engine.handle.commands.send(UpdateProcessing{Processing{.echo_cancellation = false}}));
    // The commands are applied in send order. The last Processing replaces the whole setting, so
    // auto_gain is back at its default and echo_cancellation is off.
    ASSERT_TRUE(apply_commands(rig.state()));
    EXPECT_EQ(rig.state().capture.device_name, "Mic 2");
    EXPECT_FALSE(rig.state().processor->settings().echo_cancellation);
    EXPECT_TRUE(rig.state().processor->settings().auto_gain);

    // Replacing the handle's sender leaves the worker's receiving end with no sender, which
    // apply_commands must treat as nothing to do rather than an error.
    rig.engine.handle.commands = base::Sender<EngineCommand>();
    EXPECT_TRUE(apply_commands(rig.state()));
}

// The replaced stream of either direction: its stop blocks, as a real
// device's waits for its device thread, and the pass goes on meanwhile.
TEST(EngineCommands, AReplacedStreamStopsOffTheEngineThreadWhileThePassGoesOn) {
    struct Case {
        const char* what;
        bool capture;
    } cases[] = {{"microphone", true}, {"output", false}};
    for (const Case& c : cases) {
        EngineRig rig = build_rig(with_second_devices(48000, 48000, 48000));
        FakeStream& old_stream = c.capture ? rig.capture_stream() : rig.playback_stream();
        // The old stream's stop now blocks until let_drop, as a real device's would.
        old_stream.hold_drop();
        if (c.capture) {
            ASSERT_TRUE(rig.engine.handle.commands.send(ReplaceCapture{open_mic(rig, "Mic 2")}));
        } else {
            ASSERT_TRUE(rig.engine.handle.commands.send(ReplacePlayback{open_speaker(rig, "Speaker 2")}));
        }
        // The pass must return while the old stream is still stopping on the releaser thread.
        ASSERT_TRUE(run_pass(rig.state())) << c.what;
        EXPECT_TRUE(eventually([&] { return old_stream.drop_waiting(); })) << c.what;
        EXPECT_FALSE(old_stream.dropped) << c.what << ": the pass returned while the old device was still stopping";

        // The new streams carry the passes on.
        FakeStream& mic = c.capture ? stream_of(*rig.host, kSecondMic) : rig.capture_stream();
        mic.deliver(std::span<const float>(tone(960)));
        ASSERT_TRUE(run_pass(rig.state())) << c.what;
        // One frame in gives one packet out, and the pass also filled the playback ring, so both
        // sides keep running during the blocked stop.
        EXPECT_GT(rig.state().playback.ring_end.filled(), 0u) << c.what;
        EXPECT_EQ(rig.state().stats->packets_sent.load(), 1u) << c.what;

        old_stream.let_drop();
        EXPECT_TRUE(eventually([&] { return old_stream.dropped.load(); })) << c.what;
        EXPECT_EQ(old_stream.dropped_by, "voice-release") << c.what;
    }
}

// With every stop blocked, the releaser's slots fill up. The replacement that finds no slot waits,
// and the commands behind it wait too, while passes still run.
TEST(EngineCommands, AStormOfSwitchesWaitsForTheReleasersSlotsInOrderWithoutStallingThePass) {
    EngineRig rig = build_rig(with_second_devices(48000, 48000, 48000));
    WorkerState& state = rig.state();
    // Every stream's stop blocks until let go.
    std::vector<FakeStream*> streams{&rig.capture_stream()};
    rig.capture_stream().hold_drop();
    const std::size_t replacements = StreamReleaser::kSlots + 2;
    for (std::size_t i = 0; i < replacements; ++i) {
        ASSERT_TRUE(rig.engine.handle.commands.send(ReplaceCapture{open_mic(rig, "Mic 2")}));
        streams.push_back(&stream_of(*rig.host, kSecondMic));
        streams.back()->hold_drop();
    }
    ASSERT_TRUE(rig.engine.handle.commands.send(UpdateProcessing{Processing{}}));

    ASSERT_TRUE(apply_commands(state));
    const auto in_use = [&] {
        std::size_t count = 0;
        for (FakeStream* stream : streams) count += stream->dropped ? 0 : 1;
        return count;
    };
    // The streams the releaser holds, the one in use and the one waiting.
    EXPECT_EQ(in_use(), replacements + 1);
    EXPECT_TRUE(state.waiting_command);
    EXPECT_FALSE(state.processor) << "the commands behind the waiting one wait too";
    // A pass must succeed even though a command is still waiting for the releaser.
    ASSERT_TRUE(run_pass(state)) << "a pass with a full releaser";
    EXPECT_TRUE(state.waiting_command);

    streams[0]->let_drop();
    ASSERT_TRUE(eventually([&] { return streams[0]->dropped.load(); }));
    ASSERT_TRUE(apply_commands(state));
    // Freeing one stream is not yet enough for the last replacement, so the UpdateProcessing
    // behind it still has not run.
    EXPECT_TRUE(state.waiting_command) << "one slot freed, the last replacement still waits";
    EXPECT_FALSE(state.processor);

    streams[1]->let_drop();
    ASSERT_TRUE(eventually([&] { return streams[1]->dropped.load(); }));
    ASSERT_TRUE(apply_commands(state));
    // After the second stream is freed, the waiting replacement and then the queued
    // UpdateProcessing go through in order.
    EXPECT_FALSE(state.waiting_command);
    EXPECT_TRUE(state.processor);

    for (FakeStream* stream : streams) stream->let_drop();
    // Every old stream ends up stopped by the releaser; only the last, in use, stays open.
    for (std::size_t i = 0; i + 1 < streams.size(); ++i) {
        EXPECT_TRUE(eventually([&] { return streams[i]->dropped.load(); })) << i;
    }
    EXPECT_FALSE(streams.back()->dropped) << "the last replacement is in use";
}

}  // namespace
}  // namespace zarvi::voice::testing
