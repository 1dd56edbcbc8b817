#pragma once

// A scripted audio device layer for tests: devices with the names, defaults,
// formats and failures a test sets up, and streams whose callbacks the test
// drives itself. Not thread-safe: one test thread drives it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zarvi/voice/audio_layer.hpp"

namespace zarvi::voice::testing {

inline constexpr std::string_view kConfigQueryError = "the device could not be queried";
inline constexpr std::string_view kBuildError = "the device refused the stream";
inline constexpr std::string_view kFixedSizeError = "the buffer size is not supported";
inline constexpr std::string_view kStartError = "the device is in use";

// One scripted endpoint.
struct FakeDevice {
    std::string name;
    StreamDirection data_flow = StreamDirection::Input;
    // An input that records an output (a speaker's monitor).
    bool is_monitor = false;
    // Reading the name fails with this text.
    std::optional<std::string> name_error;
    // Absent: querying the default configuration fails.
    std::optional<DeviceConfig> config = DeviceConfig{
        .sample_rate = 48000,
        .channels = 2,
        .sample_format = SampleFormat::F32,
        .buffer_size = BufferSizeRange{.min = 96, .max = 4096},
    };
    // Builds that ask for a fixed buffer size fail.
    bool refuses_fixed_size = false;
    // What a fixed-size build is granted instead of the size asked for; 0:
    // no fixed size (the backend runs its own).
    std::optional<std::uint32_t> granted_frames;
    // This many builds fail first, and this many starts.
    int build_failures = 0;
    int start_failures = 0;
};

// A working device with the default configuration at the given rate.
inline FakeDevice fake_device(std::string name, StreamDirection flow, std::uint32_t rate = 48000) {
    FakeDevice device{.name = std::move(name), .data_flow = flow};
    device.config->sample_rate = rate;
    return device;
}

// One build the host was asked for and, when it succeeded, its stream.
struct FakeStream {
    std::size_t device = 0;  // index in the host's device list
    StreamDirection direction = StreamDirection::Input;
    StreamConfig config;
    SampleFormat format = SampleFormat::F32;
    bool built = false;
    bool started = false;
    // Set by the thread that drops the stream, once its drop is over; that
    // thread's name is kept before.
    std::atomic<bool> dropped{false};
    std::string dropped_by;
    // Held while the stream lives, as the device thread would use them.
    InputDataCallback input;
    OutputDataCallback output;
    StreamErrorCallback error;
    // Held while a callback runs and while the stream drops them: as a real
    // device's stop waits for its callback, a stream dropped on another
    // thread waits for a delivery under way, and takes no more after.
    std::mutex callbacks;

    // Hands interleaved samples to the capture callback.
    template <class Sample>
    void deliver(std::span<const Sample> samples) {
        std::lock_guard lock(callbacks);
        if (input) input(InputBuffer{.data = samples.data(), .samples = samples.size()});
    }
    // Lets the playback callback fill interleaved samples.
    template <class Sample>
    void fill(std::span<Sample> samples) {
        std::lock_guard lock(callbacks);
        if (output) output(OutputBuffer{.data = samples.data(), .samples = samples.size()});
    }
    void raise(StreamErrorKind kind, std::string_view message) {
        std::lock_guard lock(callbacks);
        if (error) error(StreamError{.kind = kind, .message = message});
    }

    // A drop from now on waits until let_drop (or kHeldDropLimit passed),
    // as a device whose stop waits for its device thread.
    void hold_drop();
    void let_drop();
    // A drop has begun and waits to be let go.
    bool drop_waiting() const;
    // Called by the stream as it drops.
    void wait_until_let_drop();

private:
    mutable std::mutex drop_mutex_;
    std::condition_variable drop_changed_;
    bool drop_held_ = false;
    bool drop_waiting_ = false;
};

// The longest a held drop waits: a test that forgets to let it go fails
// instead of hanging.
inline constexpr std::chrono::seconds kHeldDropLimit{10};

class FakeAudioHost final : public AudioHost {
public:
    explicit FakeAudioHost(std::vector<FakeDevice> devices = {});

    // Listing fails with this text from now on.
    void fail_listing(std::string text);
    // Only the next `count` listings fail with this text (a server that
    // answered too late, then in time); a default asked for is one listing.
    void fail_next_listings(std::size_t count, std::string text);
    // The default device of a direction, by index; none when not set.
    void set_default(StreamDirection direction, std::size_t index);

    // Every build asked for, in order, failed ones included.
    const std::vector<std::shared_ptr<FakeStream>>& builds() const;
    // The last build that succeeded; a test that expects none fails.
    FakeStream& last_stream() const;

    base::Result<std::vector<std::unique_ptr<AudioDevice>>> devices() override;
    base::Result<std::unique_ptr<AudioDevice>> default_device(StreamDirection direction) override;

    struct State;

private:
    // The error of a listing that fails now, counting it.
    std::optional<std::string> listing_fails();
    std::shared_ptr<State> state_;
};

}  // namespace zarvi::voice::testing
