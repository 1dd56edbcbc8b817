#include "zarvi/voice/device_streams.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <utility>

#include "devices/stream_build.hpp"
#include "zarvi/voice/device_lookup.hpp"

namespace zarvi::voice {
namespace {

using base::Result;

constexpr int kOpenAttempts = 3;
constexpr auto kRetryPause = std::chrono::milliseconds(300);
// What a whole opening (lookup, attempts, rebuilds) may wait for a sound
// server that answers late: a device switch, and every command queued behind
// it, answers within about this.
constexpr auto kOpeningLimit = std::chrono::seconds(3);
constexpr std::uint32_t kMillisecondsPerSecond = 1000;

// What differs between the two directions.
struct CaptureSide {
    static constexpr StreamDirection kDirection = StreamDirection::Input;
    static constexpr const char* kQueryContext = "query input config";
    static constexpr const char* kStartContext = "start input stream";
    static constexpr auto kBuild = devices::build_capture_stream;
    using HandleEnd = base::SampleConsumer;
};

struct PlaybackSide {
    static constexpr StreamDirection kDirection = StreamDirection::Output;
    static constexpr const char* kQueryContext = "query output config";
    static constexpr const char* kStartContext = "start output stream";
    static constexpr auto kBuild = devices::build_playback_stream;
    using HandleEnd = base::SampleProducer;
};

// The configured duration at the device rate, kept within the range the
// device reports; nothing (the device's default) without a duration or range.
std::optional<std::uint32_t> fixed_buffer_frames(const DeviceConfig& config, std::uint32_t buffer_ms) {
    if (buffer_ms == 0 || !config.buffer_size) return std::nullopt;
    std::uint32_t frames = config.sample_rate * buffer_ms / kMillisecondsPerSecond;
    if (frames < config.buffer_size->min) {
        frames = config.buffer_size->min;
    } else if (frames > config.buffer_size->max) {
        frames = config.buffer_size->max;
    }
    return frames;
}

template <class Side>
Result<StreamHandle<typename Side::HandleEnd>> attempt_open(AudioDevice& device, const std::string& device_name,
                                                            std::uint32_t buffer_ms, const SharedCounter& counter) {
    auto config = device.default_config(Side::kDirection);
    if (!config) return std::unexpected(std::move(config.error()).context(Side::kQueryContext));
    auto stream_failed = std::make_shared<std::atomic<bool>>(false);

    // A fixed size counts as granted only when the backend says what it
    // granted; otherwise the stream runs the device's default size.
    auto fixed_frames = fixed_buffer_frames(*config, buffer_ms);
    auto built = Side::kBuild(*config, device, counter, stream_failed, fixed_frames);
    std::optional<std::uint32_t> granted;
    if (built && fixed_frames) granted = built->stream->granted_buffer_frames();
    // A server that did not answer would not answer the rebuild either.
    const bool server_silent = !built && is_server_not_answering(built.error());
    if (fixed_frames && !granted && !server_silent) {
        if (built) built->stream.reset();  // before the device gets another stream
        built = Side::kBuild(*config, device, counter, stream_failed, std::nullopt);
    }
    if (!built) return std::unexpected(std::move(built.error()));

    if (auto started = built->stream->play(); !started) {
        return std::unexpected(std::move(started.error()).context(Side::kStartContext));
    }
    return StreamHandle<typename Side::HandleEnd>{
        .stream = std::move(built->stream),
        .device_name = device_name,
        .buffer_frames = granted,
        .ring_end = std::move(built->ring_end),
        .stream_failed = std::move(stream_failed),
        .sample_rate = config->sample_rate,
    };
}

template <class Side>
Result<StreamHandle<typename Side::HandleEnd>> open_stream(AudioHost& host, const std::optional<std::string>& wanted,
                                                           std::uint32_t buffer_ms, const SharedCounter& counter) {
    const auto until = ServerWaitDeadline::Clock::now() + kOpeningLimit;
    const ServerWaitDeadline deadline(until);
    auto device = find_audio_device(host, Side::kDirection, wanted);
    if (!device) return std::unexpected(std::move(device.error()));
    auto device_name = (*device)->name();
    if (!device_name) return std::unexpected(std::move(device_name.error()));

    const std::string word(direction_word(Side::kDirection));
    for (int attempt = 1;; ++attempt) {
        auto handle = attempt_open<Side>(**device, *device_name, buffer_ms, counter);
        if (handle) return handle;
        // Nor would it answer a retry, which would only hold the caller.
        if (is_server_not_answering(handle.error())) {
            return std::unexpected(
                std::move(handle.error()).context("could not open " + word + " device " + *device_name));
        }
        if (attempt == kOpenAttempts) {
            return std::unexpected(std::move(handle.error())
                                       .context("could not open " + word + " device " + *device_name + " after " +
                                                std::to_string(kOpenAttempts) +
                                                " attempts. If another app is using it, close that app. For USB and "
                                                "webcam mics, setting the device to 48 kHz in Audio MIDI Setup avoids "
                                                "rate switching."));
        }
        const std::string line = word + " device " + *device_name + ": " + handle.error().to_string() + "; retrying\n";
        std::fputs(line.c_str(), stderr);
        // A retry after the deadline fails at its first wait for the server.
        std::this_thread::sleep_until(std::min(ServerWaitDeadline::Clock::now() + kRetryPause, until));
    }
}

}  // namespace

Result<CaptureStreamHandle> open_capture_stream(AudioHost& host, const std::optional<std::string>& wanted,
                                                std::uint32_t buffer_ms, SharedCounter capture_overflows) {
    return open_stream<CaptureSide>(host, wanted, buffer_ms, capture_overflows);
}

Result<PlaybackStreamHandle> open_playback_stream(AudioHost& host, const std::optional<std::string>& wanted,
                                                  std::uint32_t buffer_ms, SharedCounter playback_underruns) {
    return open_stream<PlaybackSide>(host, wanted, buffer_ms, playback_underruns);
}

}  // namespace zarvi::voice
