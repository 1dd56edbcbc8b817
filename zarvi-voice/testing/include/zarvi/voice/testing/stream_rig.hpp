/*
 * Opens one capture or playback stream on a FakeAudioHost whose only device is the default of its
 * direction. It bundles the host, the shared counter and the stream handle, so a test can drive
 * the stream's callbacks. open_rig picks the direction from the handle type and stops the program
 * through base::fatal if opening fails, so a caller either gets a ready rig or the program ends.
 * format_of maps each alternative of Samples to its SampleFormat.
 */
#pragma once

// Streams opened on one scripted device, for tests and benchmarks that drive
// their callbacks.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "zarvi/base/fatal.hpp"
#include "zarvi/voice/device_streams.hpp"
#include "zarvi/voice/testing/fake_audio_host.hpp"

namespace zarvi::voice::testing {

// The counter starts at `start`; the rig keeps one reference, and the opened stream is handed
// another.
inline SharedCounter new_counter(std::uint64_t start = 0) {
    return std::make_shared<std::atomic<std::uint64_t>>(start);
}

// Interleaved samples of one of the handled formats; the type is the format.
using Samples =
    std::variant<std::vector<float>, std::vector<std::int32_t>, std::vector<std::int16_t>, std::vector<std::uint16_t>>;

inline SampleFormat format_of(const Samples& samples) {
    // This order must match the order of the variant's alternatives, since index() picks the
    // entry: a vector<std::int16_t> has index 2 and gives I16.
    constexpr SampleFormat kFormats[] = {SampleFormat::F32, SampleFormat::I32, SampleFormat::I16, SampleFormat::U16};
    return kFormats[samples.index()];
}

template <class Sample>
SampleFormat format_of() {
    // Builds an empty vector only to reuse the variant mapping; a Sample that is not one of the
    // four element types does not compile.
    return format_of(Samples(std::vector<Sample>{}));
}

// One open stream on a single scripted device, and the counter it updates.
template <class Handle>
struct StreamRig {
    // The host owns the build records that stream() reads, so it has to live as long as the rig.
    std::unique_ptr<FakeAudioHost> host;
    SharedCounter counter;
    Handle handle;

    // With a single stream opened, the last successful build is this rig's stream.
    FakeStream& stream() const { return host->last_stream(); }
};

template <class Handle>
StreamRig<Handle> open_rig(SampleFormat format, std::uint16_t channels, std::uint32_t rate, std::uint64_t counter) {
    constexpr bool kCapture = std::is_same_v<Handle, CaptureStreamHandle>;
    // The device's flow follows the handle kind, and its configuration is replaced by the given
    // rate, channels and format.
    FakeDevice device{.name = "Device", .data_flow = kCapture ? StreamDirection::Input : StreamDirection::Output};
    device.config = DeviceConfig{.sample_rate = rate, .channels = channels, .sample_format = format};
    auto host = std::make_unique<FakeAudioHost>(std::vector{device});
    // The device is made the default of its direction; the open call below is given std::nullopt,
    // not a device.
    host->set_default(device.data_flow, 0);
    auto shared = new_counter(counter);
    auto opened = [&] {
        if constexpr (kCapture) {
            return open_capture_stream(*host, std::nullopt, 0, shared);
        } else {
            return open_playback_stream(*host, std::nullopt, 0, shared);
        }
    }();
    // A rig that cannot open ends the program with the opening error's text.
    if (!opened) base::fatal(opened.error().to_string());
    return {std::move(host), shared, std::move(*opened)};
}

// 48 000 Hz and a counter starting at 0 unless given.
inline StreamRig<CaptureStreamHandle> capture_rig(SampleFormat format, std::uint16_t channels,
                                                  std::uint32_t rate = 48000, std::uint64_t counter = 0) {
    return open_rig<CaptureStreamHandle>(format, channels, rate, counter);
}

inline StreamRig<PlaybackStreamHandle> playback_rig(SampleFormat format, std::uint16_t channels,
                                                    std::uint32_t rate = 48000, std::uint64_t counter = 0) {
    return open_rig<PlaybackStreamHandle>(format, channels, rate, counter);
}

}  // namespace zarvi::voice::testing
