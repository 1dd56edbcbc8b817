// The miniaudio layer against a private PulseAudio server with virtual
// devices (scripts/pulse-test-server starts one for every test case).
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <optional>
#include <ostream>
#include <set>
#include <thread>

#include "pulse_host_test.hpp"
#include "pulse_support.hpp"
#include "support/thread_names.hpp"
#include "zarvi/voice/device_list.hpp"
#include "zarvi/voice/device_lookup.hpp"
#include "zarvi/voice/device_streams.hpp"
#include "zarvi/voice/miniaudio_host.hpp"

namespace zarvi::voice {
namespace {

using namespace std::chrono_literals;

// At 48 kHz, 10 ms is 480 frames: the capture stream must get exactly that, and the playback
// stream may be granted at most that.
constexpr std::uint32_t kBufferMs = 10;
constexpr double kToneHz = 440;
constexpr float kToneAmplitude = 0.5f;
// A sine of amplitude 0.5 has an RMS of 0.35; glitches of the shared machine
// may cost some of it.
constexpr double kHeardRms = 0.25;
// Half a second is 24000 samples. loudest_window steps through a recording by a quarter of it,
// 6000 samples. The recording itself is 72000 samples, 1.5 s.
constexpr std::size_t kWindow = pulse::kRate / 2;
constexpr std::size_t kRecordSamples = pulse::kRate * 3 / 2;

// Only the loudest half second is judged, so silence before a stream starts or a dropout elsewhere
// cannot fail the test. The 5 % band, 22 Hz around 440, lets a few stretched periods pass.
void expect_tone(std::span<const float> samples) {
    const auto measure = pulse::loudest_window(samples, kWindow);
    EXPECT_GT(measure.rms, kHeardRms);
    EXPECT_NEAR(measure.frequency, kToneHz, kToneHz * 0.05);
}

// Plays a continuous tone through the stream while 1.5 s are recorded from
// `source`, and expects to hear it there.
void expect_tone_heard_on(PlaybackStreamHandle& playback, const std::string& source) {
    // The recording runs on its own thread so that this thread can keep refilling the playback
    // ring until record_from has all 72000 samples.
    auto recorded = std::async(std::launch::async, [&] { return pulse::record_from(source, kRecordSamples); });
    // One second of 440 Hz is exactly 440 cycles. Wrapping from the end of `period` back to its
    // start therefore continues the sine with no jump.
    const auto period = pulse::tone(kToneHz, kToneAmplitude, 1000ms);  // a whole number of cycles
    std::size_t next = 0;
    // The 5 ms waits pace the refills, and the loop ends only once the recording is done.
    while (recorded.wait_for(5ms) != std::future_status::ready) {
        // Each push offers the rest of the period from `next`, and the inner loop stops at the
        // first push that takes nothing. Because a push never passes the end, the modulo only
        // wraps there: next 47900 with 100 pushed gives 48000 % 48000 = 0.
        while (const std::size_t pushed = playback.ring_end.push(std::span(period).subspan(next))) {
            next = (next + pushed) % period.size();
        }
    }
    const auto samples = recorded.get();
    ASSERT_TRUE(samples) << samples.error().to_string();
    expect_tone(*samples);
    // A stream that flagged a failure while the tone played fails the test, even if the tone was
    // heard.
    EXPECT_FALSE(playback.stream_failed->load());
}

// HostTest skips each case when no private server is there, and it gives each case a fresh host
// and counter.
class PulseDevices : public pulse::HostTest {};

TEST_F(PulseDevices, ListsTheDevicesWithTheirNamesAndDefaults) {
    auto list = enumerate_audio_devices(*host_);
    ASSERT_TRUE(list) << list.error().to_string();
    const std::vector<DeviceInfo> expected = {
        {"speaker", false, true, 48000},
        {"micfeed", false, false, 48000},
        {"mic", true, true, 48000},
        {"Monitor of speaker", true, false, 48000},
        {"Monitor of micfeed", true, false, 48000},
    };
    // The vectors are compared element by element, so the order of devices matters as well as
    // their names, flags and rates.
    EXPECT_EQ(*list, expected);

    // With no name given, find_device_name gives the system default of each direction.
    EXPECT_EQ(find_device_name(*host_, StreamDirection::Input, std::nullopt).value(), "mic");
    EXPECT_EQ(find_device_name(*host_, StreamDirection::Output, std::nullopt).value(), "speaker");
    // A monitor only by its whole name.
    EXPECT_EQ(find_device_name(*host_, StreamDirection::Input, "MONITOR of Speaker").value(), "Monitor of speaker");
    // The bare word "MONITOR" finds nothing, although both monitor names contain it.
    EXPECT_EQ(find_device_name(*host_, StreamDirection::Input, "MONITOR").error().to_string(),
              "no input device matching MONITOR");

    auto device = find_audio_device(*host_, StreamDirection::Output, "micfeed");
    ASSERT_TRUE(device);
    // "micfeed" is an output. Its default output config is 16-bit stereo, and asking it for an
    // input config fails with the message checked below.
    auto config = (*device)->default_config(StreamDirection::Output);
    ASSERT_TRUE(config) << config.error().to_string();
    EXPECT_EQ(config->sample_format, SampleFormat::I16);
    EXPECT_EQ(config->channels, 2);
    EXPECT_EQ((*device)->default_config(StreamDirection::Input).error().to_string(), "Device does not support input");
}

TEST_F(PulseDevices, CaptureOnMicHearsWhatIsPlayedIntoMicfeed) {
    // No name: the system default, "mic".
    auto capture = open_capture_stream(*host_, std::nullopt, kBufferMs, counter_);
    ASSERT_TRUE(capture) << capture.error().to_string();
    EXPECT_EQ(capture->device_name, "mic");
    // 480 frames is the 10 ms asked for at 48000 Hz.
    EXPECT_EQ(capture->buffer_frames, 480u);
    EXPECT_EQ(capture->sample_rate, 48000u);

    // Before anything plays, the mic must deliver samples and stay under an RMS of 0.001. Passing
    // the whole length as the window measures all of it in one piece.
    const auto quiet = pulse::collect(capture->ring_end, 300ms);
    EXPECT_GT(quiet.size(), 0u);
    EXPECT_LT(pulse::loudest_window(quiet, quiet.size()).rms, 1e-3);

    // play_into returns only once the 1.5 s tone has played. Collecting for 1.8 s covers the tone
    // plus 0.3 s for the player to start.
    auto played = std::async(std::launch::async,
                             [] { return pulse::play_into("micfeed", pulse::tone(kToneHz, kToneAmplitude, 1500ms)); });
    const auto heard = pulse::collect(capture->ring_end, 1800ms);
    const auto playing = played.get();
    ASSERT_TRUE(playing) << playing.error().to_string();

    expect_tone(heard);
    EXPECT_FALSE(capture->stream_failed->load());
}

TEST_F(PulseDevices, PlaybackOnSpeakerIsHeardOnItsMonitor) {
    auto playback = open_playback_stream(*host_, "speaker", kBufferMs, counter_);
    ASSERT_TRUE(playback) << playback.error().to_string();
    EXPECT_EQ(playback->device_name, "speaker");
    // What the server granted for the 480 frames asked: PulseAudio splits
    // the stream's latency its own way.
    ASSERT_TRUE(playback->buffer_frames);
    EXPECT_GT(*playback->buffer_frames, 0u);
    EXPECT_LE(*playback->buffer_frames, 480u);
    // "speaker.monitor" is the source that carries what the "speaker" sink plays.
    expect_tone_heard_on(*playback, "speaker.monitor");
}

TEST_F(PulseDevices, StreamOnTheDefaultFollowsTheSystemDefault) {
    auto playback = open_playback_stream(*host_, std::nullopt, kBufferMs, counter_);
    ASSERT_TRUE(playback) << playback.error().to_string();
    EXPECT_EQ(playback->device_name, "speaker");

    // The stream was opened with no name, so it must move with the new default.
    ASSERT_TRUE(pulse::run("pactl set-default-sink micfeed"));
    // What goes to "micfeed" comes out of "mic".
    expect_tone_heard_on(*playback, "mic");
}

using zarvi::voice::testing::thread_names;

std::string own_thread_name() {
    // The buffer is zero-filled so that it stays a terminated string even if the call writes
    // nothing. Sixteen bytes is the Linux limit for a thread name, its terminator included.
    std::array<char, 16> name{};
    pthread_getname_np(pthread_self(), name.data(), name.size());
    return name.data();
}

TEST_F(PulseDevices, DeviceThreadsHaveNamesOfTheirOwn) {
    const std::string opener = own_thread_name();
    auto capture = open_capture_stream(*host_, "mic", kBufferMs, counter_);
    ASSERT_TRUE(capture) << capture.error().to_string();
    auto playback = open_playback_stream(*host_, "speaker", kBufferMs, counter_);
    ASSERT_TRUE(playback) << playback.error().to_string();

    const auto names = thread_names();
    EXPECT_TRUE(names.contains("zarvi-capture"));
    EXPECT_TRUE(names.contains("zarvi-playback"));
    // Opening the streams must not rename the thread that opened them.
    EXPECT_EQ(own_thread_name(), opener);
}

// The server's latency of each running stream is there once asked for, and
// the playback stream keeps the 10 ms it was opened with (the server picks
// the size of its requests and its sink's share within those 10 ms).
TEST_F(PulseDevices, EachStreamReportsItsServerLatencyOnceAskedAndPlaybackKeepsItsBuffer) {
    // A stream may report no latency at first, so both are polled every 20 ms for up to 5 s.
    constexpr auto kReportLimit = 5s;
    // The 10 ms buffer and what the server adds to deliver it.
    constexpr std::uint32_t kPlaybackLatencyLimitUs = 30'000;
    auto capture = open_capture_stream(*host_, "mic", kBufferMs, counter_);
    ASSERT_TRUE(capture) << capture.error().to_string();
    auto playback = open_playback_stream(*host_, "speaker", kBufferMs, counter_);
    ASSERT_TRUE(playback) << playback.error().to_string();
    std::optional<std::uint32_t> capture_us;
    std::optional<std::uint32_t> playback_us;
    const auto until = std::chrono::steady_clock::now() + kReportLimit;
    // The loop ends once both streams have reported or the limit passes; each round overwrites the
    // earlier readings.
    while ((!capture_us || !playback_us) && std::chrono::steady_clock::now() < until) {
        capture_us = capture->stream->reported_latency_us();
        playback_us = playback->stream->reported_latency_us();
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(capture_us) << "no capture latency";
    ASSERT_TRUE(playback_us) << "no playback latency";
    // The capture latency only has to appear; it is printed for the log and not bounded.
    std::cout << "server latency: capture " << *capture_us << " us, playback " << *playback_us << " us\n";
    EXPECT_LT(*playback_us, kPlaybackLatencyLimitUs);
}

struct RemovalCase {
    StreamDirection direction;
    const char* device;
    // unload_module_with looks for this text inside the lines of the module list.
    const char* module_argument;
};

// gtest calls this to print a parameter in its messages, showing only the device name.
void PrintTo(const RemovalCase& c, std::ostream* out) { *out << c.device; }

class PulseDeviceRemoval : public PulseDevices, public ::testing::WithParamInterface<RemovalCase> {};

// Destroys the handle, failing fast instead of hanging the run.
template <class Handle>
void release_within_seconds(Handle handle) {
    // The handle moves into the task, so the stream is destroyed on another thread. If that hangs,
    // the future's own destructor would block on it as well. std::_Exit therefore ends the process
    // without running destructors.
    auto released = std::async(std::launch::async, [h = std::move(handle)]() mutable { h.stream.reset(); });
    if (released.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "releasing the stream of a removed device hangs";
        std::_Exit(1);
    }
}

template <class Handle>
void expect_loss_noticed(Handle handle, const RemovalCase& c) {
    // The 200 ms give the stream time to run before the device goes away.
    std::this_thread::sleep_for(200ms);  // running, with callbacks coming
    ASSERT_FALSE(handle.stream_failed->load());

    ::testing::internal::CaptureStderr();
    const auto removed = pulse::unload_module_with(c.module_argument);
    ASSERT_TRUE(removed) << removed.error().to_string();
    // The flag is polled every 10 ms for up to 3 s.
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (!handle.stream_failed->load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(handle.stream_failed->load());
    // The stream is released before stderr is read, so anything written during teardown is
    // compared too.
    release_within_seconds(std::move(handle));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              std::string(direction_word(c.direction)) + " stream error: the device stopped delivering audio\n");
}

TEST_P(PulseDeviceRemoval, SetsStreamFailedAndReleasesWithoutHanging) {
    const auto& c = GetParam();
    // Capture and playback handles are different types, hence the two branches. Each handle is
    // moved into expect_loss_noticed, which owns and destroys it.
    if (c.direction == StreamDirection::Input) {
        auto capture = open_capture_stream(*host_, c.device, kBufferMs, counter_);
        ASSERT_TRUE(capture) << capture.error().to_string();
        expect_loss_noticed(std::move(*capture), c);
    } else {
        auto playback = open_playback_stream(*host_, c.device, kBufferMs, counter_);
        ASSERT_TRUE(playback) << playback.error().to_string();
        expect_loss_noticed(std::move(*playback), c);
    }
}

// There is one case per direction. direction_word names each instance, and the same word begins
// the expected error line.
INSTANTIATE_TEST_SUITE_P(PulseDevices, PulseDeviceRemoval,
                         ::testing::Values(RemovalCase{StreamDirection::Input, "mic", "source_name=mic"},
                                           RemovalCase{StreamDirection::Output, "speaker", "sink_name=speaker"}),
                         [](const auto& info) { return std::string(direction_word(info.param.direction)); });

}  // namespace
}  // namespace zarvi::voice
