/*
 * Checks start_voice_engine and the EngineHandle it returns, and drives engine_loop directly on a
 * rig. Started keeps the fake host, the transport log and the gate flags outside the engine. Once
 * a handle is assigned over, which stops and joins the engine, a test can still see what was sent,
 * whether the transport was destroyed, whether each stream was dropped and whether the gate was
 * released. The later tests cover end markers at the stop, send failures that end the worker with
 * one stderr line, and the stop waiting for streams still being released.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "engine/engine_loop.hpp"
#include "engine/engine_support.hpp"
#include "support/thread_names.hpp"
#include "zarvi/voice/engine.hpp"

namespace zarvi::voice::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A started engine and what the test keeps of its parts.
struct Started {
    std::unique_ptr<FakeAudioHost> host;
    // Shared with the fake transport so the sent packets and the destroyed flag stay readable
    // after the engine is gone.
    std::shared_ptr<TransportLog> log = std::make_shared<TransportLog>();
    // Shared with the gate. A use_count of 1 shows that the engine released the gate.
    std::shared_ptr<VoiceFlags> flags = std::make_shared<VoiceFlags>();
    // Holds an error until begin runs. Assigning to it destroys any running engine's handle.
    base::Result<EngineHandle> handle = base::fail("not started");

    FakeStream& capture() const { return stream_of(*host, kCaptureDevice); }

    // The gate is built only on request and shares flags, so the test can read speaking and see
    // the gate released.
    void begin(EngineConfig config, bool with_gate) {
        std::optional<VoiceGate> gate;
        if (with_gate) gate.emplace(flags);
        handle = start_voice_engine(*host, std::move(config), std::make_unique<FakeTransport>(log), std::move(gate));
    }
};

Started start(EngineConfig config = {}, bool with_gate = false,
              std::unique_ptr<FakeAudioHost> host = two_device_host()) {
    Started s{.host = std::move(host)};
    s.begin(std::move(config), with_gate);
    return s;
}

// A failed start must destroy the transport, drop the gate and drop every stream it built. builds
// counts the stream builds reached before the failure: none without a capture device, one when
// only the playback device is missing, and two when the failure comes after both opened.
TEST(EngineStart, AFailedStartReleasesTheDevicesTheTransportAndTheGate) {
    auto only_speaker = [] {
        auto host = std::make_unique<FakeAudioHost>(std::vector{fake_device("Speaker", StreamDirection::Output)});
        host->set_default(StreamDirection::Output, 0);
        return host;
    };
    struct Case {
        const char* what;
        std::function<std::unique_ptr<FakeAudioHost>()> host;
        EngineConfig config;
        std::size_t builds;
        const char* error;
    } cases[] = {
        {"no capture device: no playback build either", only_speaker, {}, 0, ""},
        {"no playback device", [] { return two_device_host(); }, {.output_name = "Missing"}, 1, ""},
        {"a capture rate without a converter",
         [] { return two_device_host(384001); },
         {},
         2,
         "cannot convert 384001 Hz to 48000 Hz"},
        {"a playback rate without a converter",
         [] { return two_device_host(48000, 384001); },
         {},
         2,
         "cannot convert 48000 Hz to 384001 Hz"},
        {"a refused bitrate",
         [] { return two_device_host(); },
         {.bitrate = 0},
         2,
         "opus_encoder_ctl(OPUS_SET_BITRATE_REQUEST): invalid argument"},
        {"a refused loss percentage",
         [] { return two_device_host(); },
         {.packet_loss_percent = 101},
         2,
         "opus_encoder_ctl(OPUS_SET_PACKET_LOSS_PERC_REQUEST): invalid argument"},
    };
    for (auto& c : cases) {
        Started s = start(c.config, true, c.host());
        ASSERT_FALSE(s.handle) << c.what;
        EXPECT_THAT(s.handle.error().to_string(), StartsWith(c.error)) << c.what;
        EXPECT_TRUE(s.log->destroyed()) << c.what;
        // Only Started still holds the flags, so the gate was destroyed.
        EXPECT_EQ(s.flags.use_count(), 1) << c.what << ": the gate is gone";
        ASSERT_EQ(s.host->builds().size(), c.builds) << c.what;
        // A build that was never completed has nothing to drop.
        for (const auto& build : s.host->builds()) EXPECT_TRUE(!build->built || build->dropped) << c.what;
    }
}

// At 20 ms, the buffers are 960 frames at 48 kHz and 882 at 44.1 kHz.
TEST(EngineStart, TheHandleDescribesTheOpenedStreams) {
    Started s = start({.device_buffer_ms = 20}, false, two_device_host(48000, 44100));
    ASSERT_TRUE(s.handle) << s.handle.error().to_string();
    const EngineHandle& h = *s.handle;
    EXPECT_EQ(h.input_name, "Mic");
    EXPECT_EQ(h.capture_rate, 48000u);
    EXPECT_EQ(h.capture_buffer_frames, 960u);
    EXPECT_EQ(h.output_name, "Speaker");
    EXPECT_EQ(h.playback_rate, 44100u);
    EXPECT_EQ(h.playback_buffer_frames, 882u);
    EXPECT_EQ(h.device_buffer_ms, 20u);
    ASSERT_TRUE(h.stop_flag && h.stats && h.capture_failed && h.playback_failed);
    EXPECT_FALSE(h.stop_flag->load());
    EXPECT_FALSE(h.capture_failed->load());
    EXPECT_TRUE(h.worker.joinable());
    // Before any measurement is published, echo_delay_ms reads the largest uint32 and echo_erle_db
    // reads NaN.
    EXPECT_EQ(h.stats->echo_delay_ms.load(), std::numeric_limits<std::uint32_t>::max());
    EXPECT_TRUE(std::isnan(h.stats->echo_erle_db.load()));
}

TEST(EngineStart, ADeviceWithoutReportedSizesRunsWithItsDefaultBuffer) {
    FakeDevice mic = fake_device("Mic", StreamDirection::Input);
    // With no reported buffer size, the capture side reports nullopt while the speaker still
    // reports its 480 frames.
    mic.config->buffer_size.reset();
    auto host = std::make_unique<FakeAudioHost>(std::vector{mic, fake_device("Speaker", StreamDirection::Output)});
    host->set_default(StreamDirection::Input, 0);
    host->set_default(StreamDirection::Output, 1);
    Started s = start({}, false, std::move(host));
    ASSERT_TRUE(s.handle);
    EXPECT_EQ(s.handle->capture_buffer_frames, std::nullopt);
    EXPECT_EQ(s.handle->playback_buffer_frames, 480u);
}

TEST(EngineLifecycle, StoppingWhileTalkingSendsOneEndMarkerThenReleasesEverything) {
    Started s = start();
    ASSERT_TRUE(s.handle);
    // Three frames give three audio packets.
    s.capture().deliver(std::span<const float>(tone(960 * 3)));
    ASSERT_TRUE(eventually([&] { return s.log->sent_count() >= 3; }));
    *s.handle = EngineHandle();
    const auto sent = s.log->sent();
    // Assigning an empty handle stopped the engine, which closed the spurt with a fourth datagram
    // at seq 3 and timestamp 2880.
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_TRUE(sent[3].end);
    EXPECT_EQ(sent[3].seq, 3u);
    EXPECT_EQ(sent[3].timestamp, 3u * 960);
    EXPECT_TRUE(s.log->destroyed());
    for (const auto& build : s.host->builds()) EXPECT_TRUE(build->dropped);
}

TEST(EngineLifecycle, StoppingDuringSilenceSendsNothing) {
    Started s = start({}, true);
    ASSERT_TRUE(s.handle);
    // Five frames far below the gate's lowest threshold; the input peak
    // shows that the engine took them.
    s.capture().deliver(std::span<const float>(tone(960 * 5, 1e-4f)));
    // Five frames are exactly one window of the peak meter, so a nonzero peak shows every frame
    // was processed before the stop.
    ASSERT_TRUE(eventually([&] { return s.handle->stats->input_peak.load() > 0.0f; }));
    // Replacing the handle with an error stops the engine; the spurt never opened, so there is no
    // marker.
    s.handle = base::fail("stopped");
    EXPECT_EQ(s.log->sent_count(), 0u);
    EXPECT_TRUE(s.log->destroyed());
}

TEST(EngineLifecycle, AStopFlagSetBeforeTheFirstPassMeansNoPass) {
    EngineRig rig = build_rig();
    rig.deliver(tone(960 * 2));
    rig.state().stop_flag->store(true);
    // With the flag already set, the loop skips its passes but still runs its shutdown.
    engine_loop(rig.state());
    EXPECT_EQ(rig.log->sent_count(), 0u);
    EXPECT_EQ(rig.state().playback.ring_end.filled(), 0u);
    // Both delivered frames, 1920 samples, are still in the ring.
    EXPECT_EQ(rig.state().capture.ring_end.available(), 960u * 2);
}

TEST(EngineLifecycle, TheStopClosesAnOpenSpurtWithTheCurrentPosition) {
    EngineRig rig = build_rig();
    WorkerState& state = rig.state();
    state.talking = true;
    state.seq = 65535;
    state.timestamp = 4800;
    // The stop must send the marker at the current seq and timestamp, not at the next frame's.
    state.stop_flag->store(true);
    engine_loop(state);
    const auto sent = rig.log->sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].end);
    EXPECT_EQ(sent[0].seq, 65535u);
    EXPECT_EQ(sent[0].timestamp, 4800u);
    // Sending at 65535 wraps the next seq to 0.
    EXPECT_EQ(state.seq, 0u);
    EXPECT_EQ(state.stats->packets_sent.load(), 1u);
}

TEST(EngineLifecycle, AFailedStopMarkerIsReported) {
    EngineRig rig = build_rig();
    rig.state().talking = true;
    rig.state().stop_flag->store(true);
    rig.log->fail_sends("Broken pipe");
    ::testing::internal::CaptureStderr();
    engine_loop(rig.state());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "voice worker stopped: Broken pipe\n");
}

TEST(EngineLifecycle, AnEngineThatFailsMidSpeechNoLongerShowsTheUserSpeaking) {
    EngineRig rig = build_rig({.with_gate = true});
    // Silence teaches the gate its floor; the tone opens it, and its first
    // frame cannot be sent.
    rig.deliver(concat(silence(960 * 10), tone(960 * 10)));
    rig.log->fail_sends("Network is unreachable");
    ::testing::internal::CaptureStderr();
    engine_loop(rig.state());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "voice worker stopped: Network is unreachable\n");
    // The speaking flag must be cleared when the worker ends on an error, or the user would still
    // be shown as speaking.
    EXPECT_FALSE(rig.flags->speaking.load());
}

TEST(EngineLifecycle, AFailedSendEndsTheEngineWithOneLineAndLaterCommandsFail) {
    Started s = start();
    ASSERT_TRUE(s.handle);
    s.log->fail_sends("Network is unreachable");
    ::testing::internal::CaptureStderr();
    s.capture().deliver(std::span<const float>(tone(960)));
    // Once the worker has ended, send on the command channel fails; polling for that waits for the
    // end.
    ASSERT_TRUE(eventually([&] { return !s.handle->commands.send(UpdateProcessing{}); }));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "voice worker stopped: Network is unreachable\n");
    EXPECT_TRUE(s.log->destroyed());
    // The first frame's send failed, so no packet was counted.
    EXPECT_EQ(s.handle->stats->packets_sent.load(), 0u);
    // The join returns at once; the failure sent no end marker.
    s.handle = base::fail("stopped");
    EXPECT_EQ(s.log->sent_count(), 0u);
}

TEST(EngineLifecycle, ACorruptPacketFromAnotherMemberDoesNotEndTheEngine) {
    // Queued before the start, so that the first pass, which finds the
    // playback ring empty, decodes it.
    Started s{.host = two_device_host()};
    // Queued before begin so the first pass receives it while the playback ring is empty.
    s.log->queue(received(9, 0, {0x03, 0x00}, true));
    ::testing::internal::CaptureStderr();
    s.begin({}, false);
    ASSERT_TRUE(s.handle);
    // The bad packet must be concealed and counted, with the engine still taking commands and
    // nothing written to stderr.
    EXPECT_TRUE(eventually([&] { return s.handle->stats->frames_concealed.load() == 1; }));
    EXPECT_TRUE(s.handle->commands.send(UpdateProcessing{}));
    s.handle = base::fail("stopped");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(EngineLifecycle, TheRoundTripTimeIsCopiedEachPass) {
    Started s = start();
    ASSERT_TRUE(s.handle);
    auto& rtt = s.handle->stats->rtt_us;
    EXPECT_EQ(rtt.load(), 0u);
    // The transport's round-trip time appears in the stats on a later pass with no command.
    s.log->set_rtt(std::chrono::microseconds(1234567));
    EXPECT_TRUE(eventually([&] { return rtt.load() == 1234567u; }));
}

TEST(EngineLifecycle, MoveAssignmentStopsTheOldEngineFirst) {
    Started first = start();
    Started second = start();
    ASSERT_TRUE(first.handle && second.handle);
    first.capture().deliver(std::span<const float>(tone(960)));
    ASSERT_TRUE(eventually([&] { return first.log->sent_count() == 1; }));
    *first.handle = std::move(*second.handle);
    EXPECT_TRUE(first.log->destroyed());
    // One audio packet plus the end marker from the stop.
    EXPECT_EQ(first.log->sent_count(), 2u) << "the old engine closed its spurt";
    EXPECT_FALSE(second.log->destroyed());
    EXPECT_TRUE(first.handle->commands.send(UpdateProcessing{}));
    // The moved-from handle no longer owns a thread.
    EXPECT_FALSE(second.handle->worker.joinable());
    *first.handle = EngineHandle();
    // Resetting the handle now stops the second engine.
    EXPECT_TRUE(second.log->destroyed());
}

TEST(EngineLifecycle, QueuedCommandsAreDiscardedWithTheEngineAndTheirStreamsClosed) {
    EngineRig rig = build_rig();
    auto mic = open_capture_stream(*rig.host, "Mic", 10, rig.state().stats->capture_overflows);
    ASSERT_TRUE(mic);
    ASSERT_TRUE(rig.engine.handle.commands.send(ReplaceCapture{std::move(*mic)}));
    FakeStream& queued = rig.capture_stream();
    rig.state().stop_flag->store(true);
    engine_loop(rig.state());
    // After engine_loop returns, the queued command and its stream still sit unused in the
    // channel.
    EXPECT_FALSE(queued.dropped);
    // Replacing the receiving end destroys the old channel and the ReplaceCapture in it, and that
    // drops its stream.
    rig.engine.state.commands = std::move(base::make_channel<EngineCommand>().second);
    EXPECT_TRUE(queued.dropped) << "released with the channel, never used";
    EXPECT_EQ(rig.state().capture.device_name, "Mic");
}

// The stop must wait for a replaced stream still stopping on the releaser thread, drop the streams
// of queued commands, and end both voice-release and voice-worker threads.
TEST(EngineLifecycle, TheStopWaitsForReplacedStreamsStillStoppingAndEndsEveryThreadOfTheEngine) {
    Started s = start({}, false, two_device_host(48000, 48000, {fake_device("Mic 2", StreamDirection::Input)}));
    ASSERT_TRUE(s.handle);
    EXPECT_THAT(thread_names(), ::testing::Contains("voice-release"));
    FakeStream& old_mic = s.capture();
    old_mic.hold_drop();
    auto mic = open_capture_stream(*s.host, "Mic 2", 10, s.handle->stats->capture_overflows);
    ASSERT_TRUE(mic);
    ASSERT_TRUE(s.handle->commands.send(ReplaceCapture{std::move(*mic)}));
    // From here the old microphone's stop is blocked inside the releaser.
    ASSERT_TRUE(eventually([&] { return old_mic.drop_waiting(); }));
    // Queued behind: closed with the channel at the stop.
    auto queued = open_capture_stream(*s.host, "Mic", 10, s.handle->stats->capture_overflows);
    ASSERT_TRUE(queued);
    ASSERT_TRUE(s.handle->commands.send(ReplaceCapture{std::move(*queued)}));

    // Releases the stop 50 ms later, so the handle reset below must block at least that long.
    std::thread let_go([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        old_mic.let_drop();
    });
    s.handle = base::fail("stopped");
    // Dropped before the reset returned, so the stop joined the releaser.
    EXPECT_TRUE(old_mic.dropped) << "the stop waited for the stream still stopping";
    let_go.join();
    for (const auto& build : s.host->builds()) EXPECT_TRUE(!build->built || build->dropped);
    EXPECT_TRUE(s.log->destroyed());
    const auto names = thread_names();
    // After the stop, neither engine thread is left among the named threads.
    EXPECT_THAT(names, ::testing::Not(::testing::Contains("voice-release")));
    EXPECT_THAT(names, ::testing::Not(::testing::Contains("voice-worker")));
}

}  // namespace
}  // namespace zarvi::voice::testing
