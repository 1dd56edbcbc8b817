// The miniaudio layer across a restart of its sound server (PulseAudio, and
// PipeWire with pipewire-pulse): the streams of the old connection fail and
// are released without hanging, and the layer reconnects on its next call.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "pulse_host_test.hpp"
#include "pulse_support.hpp"
#include "zarvi/voice/device_list.hpp"
#include "zarvi/voice/device_streams.hpp"
#include "zarvi/voice/miniaudio_host.hpp"

namespace zarvi::voice {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kBufferMs = 10;
constexpr double kToneHz = 440;
constexpr float kToneAmplitude = 0.5f;
// A sine of amplitude 0.5 has an RMS of 0.35; glitches of the shared machine
// may cost some of it.
constexpr double kHeardRms = 0.25;
// Generous limits for a busy machine; nothing is timed against them.
constexpr auto kFailureNoticed = 10s;
constexpr auto kReleased = 10s;

template <class Test>
bool eventually(Test test, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!test()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Destroys the handle, failing fast instead of hanging the run.
template <class Handle>
void release_within_limit(Handle handle) {
    auto released = std::async(std::launch::async, [h = std::move(handle)]() mutable { h.stream.reset(); });
    if (released.wait_for(kReleased) != std::future_status::ready) {
        ADD_FAILURE() << "releasing a stream of the old server connection hangs";
        std::_Exit(1);
    }
}

class ServerRestart : public pulse::HostTest {};

TEST_F(ServerRestart, OldStreamsFailAndTheLayerListsAndOpensOnTheNewServer) {
    const auto before = enumerate_audio_devices(*host_);
    ASSERT_TRUE(before) << before.error().to_string();
    auto capture = open_capture_stream(*host_, std::nullopt, kBufferMs, counter_);
    ASSERT_TRUE(capture) << capture.error().to_string();
    auto playback = open_playback_stream(*host_, std::nullopt, kBufferMs, counter_);
    ASSERT_TRUE(playback) << playback.error().to_string();
    std::this_thread::sleep_for(300ms);
    ASSERT_FALSE(capture->stream_failed->load());
    ASSERT_FALSE(playback->stream_failed->load());

    ::testing::internal::CaptureStderr();
    const auto restarted = pulse::restart_server();
    ASSERT_TRUE(restarted) << restarted.error().to_string();

    // The list answers at once, as before the restart.
    const auto after = enumerate_audio_devices(*host_);
    ASSERT_TRUE(after) << after.error().to_string();
    EXPECT_EQ(*after, *before);

    EXPECT_TRUE(eventually([&] { return capture->stream_failed->load(); }, kFailureNoticed));
    EXPECT_TRUE(eventually([&] { return playback->stream_failed->load(); }, kFailureNoticed));
    release_within_limit(std::move(*capture));
    release_within_limit(std::move(*playback));
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("input stream error: "), std::string::npos) << errors;
    EXPECT_NE(errors.find("output stream error: "), std::string::npos) << errors;

    // A new stream on the new server carries audio.
    auto reopened = open_capture_stream(*host_, "mic", kBufferMs, counter_);
    ASSERT_TRUE(reopened) << reopened.error().to_string();
    auto played = std::async(std::launch::async,
                             [] { return pulse::play_into("micfeed", pulse::tone(kToneHz, kToneAmplitude, 1500ms)); });
    const auto heard = pulse::collect(reopened->ring_end, 1800ms);
    const auto playing = played.get();
    ASSERT_TRUE(playing) << playing.error().to_string();
    const auto measure = pulse::loudest_window(heard, pulse::kRate / 2);
    EXPECT_GT(measure.rms, kHeardRms);
    EXPECT_NEAR(measure.frequency, kToneHz, kToneHz * 0.05);
    EXPECT_FALSE(reopened->stream_failed->load());
}

}  // namespace
}  // namespace zarvi::voice
