#pragma once

// The audio device layer: the few operations of the platform's audio service
// that the engine relies on. The real implementation is miniaudio_host.hpp;
// tests use a scripted fake (zarvi-voice-testing).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarvi/base/error.hpp"

namespace zarvi::voice {

// Input is capture, output is playback; also a device's data flow.
enum class StreamDirection { Input, Output };

// "input" or "output", as messages word it.
std::string_view direction_word(StreamDirection direction);

// The sample formats a device may report, in the layer's order.
enum class SampleFormat { I8, I16, I24, I32, I64, U8, U16, U24, U32, U64, F32, F64, DsdU8, DsdU16, DsdU32 };

// "Device does not support input" / "... output": asking a device about the
// other direction.
base::Error unsupported_direction_error(StreamDirection direction);

// "I16", "F32", ... as messages name them.
std::string_view sample_format_name(SampleFormat format);

// A sound server that takes requests but answers none in time (it is
// stopped, or hangs): "the sound server is not answering".
base::Error server_not_answering_error();
// Whether the failure was that one, under whatever context.
bool is_server_not_answering(const base::Error& error);

// While it lives, the layer's calls on the thread that made it wait for the
// sound server until `until` at the latest, all together: a server that
// answers late cannot make a series of calls (one stream opening and its
// retries) last longer than that. Scopes nest; the earlier end holds.
class ServerWaitDeadline {
public:
    using Clock = std::chrono::steady_clock;
    explicit ServerWaitDeadline(Clock::time_point until);
    ~ServerWaitDeadline();
    ServerWaitDeadline(const ServerWaitDeadline&) = delete;
    ServerWaitDeadline& operator=(const ServerWaitDeadline&) = delete;

    // The calling thread's deadline, when a scope set one.
    static std::optional<Clock::time_point> current();

private:
    std::optional<Clock::time_point> outer_;
};

struct BufferSizeRange {
    std::uint32_t min = 0;
    std::uint32_t max = 0;
};

// A device's default configuration for one direction.
struct DeviceConfig {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    SampleFormat sample_format = SampleFormat::F32;
    // Absent when the device does not report the sizes it accepts.
    std::optional<BufferSizeRange> buffer_size;
};

// What a stream is built with; absent `fixed_frames` asks for the device's
// default buffer size.
struct StreamConfig {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    std::optional<std::uint32_t> fixed_frames;
};

enum class StreamErrorKind {
    DeviceNotAvailable,  // the endpoint was removed, disabled or went silent
    StreamInvalidated,   // the stream's resources are gone and it must be rebuilt
    Other,
};

struct StreamError {
    StreamErrorKind kind = StreamErrorKind::Other;
    // May be empty; stream_error_text then describes the kind.
    std::string_view message;
};

// The error's message, or the description of its kind when it has none.
std::string_view stream_error_text(const StreamError& error);

// Interleaved samples of the stream's format, `samples` counted over all channels.
struct InputBuffer {
    const void* data = nullptr;
    std::size_t samples = 0;
};
struct OutputBuffer {
    void* data = nullptr;
    std::size_t samples = 0;
};

// Data callbacks run on the layer's device thread; error callbacks on a
// thread of the layer's, once per stream error.
using InputDataCallback = std::function<void(InputBuffer)>;
using OutputDataCallback = std::function<void(OutputBuffer)>;
using StreamErrorCallback = std::function<void(const StreamError&)>;

// A built device stream. Destroying it stops the stream and ends its device
// thread; its callbacks are not called afterwards.
class AudioStream {
public:
    virtual ~AudioStream() = default;
    // The device thread starts calling the data callback.
    virtual base::Result<void> play() = 0;
    // The device buffer the backend granted a stream built with a fixed
    // size, in frames at the stream's rate; absent when it granted none.
    virtual std::optional<std::uint32_t> granted_buffer_frames() const = 0;
    // The latency the sound server reports for the running stream, in
    // microseconds: its own buffering and the device's, on top of the
    // buffer it granted. Absent where the layer reports none (yet).
    virtual std::optional<std::uint32_t> reported_latency_us() const { return std::nullopt; }
};

// One endpoint of the system.
class AudioDevice {
public:
    virtual ~AudioDevice() = default;
    virtual StreamDirection data_flow() const = 0;
    virtual base::Result<std::string> name() const = 0;
    // An input that records what an output plays (a speaker's monitor), not
    // a microphone: taken only when asked for by its whole name.
    virtual bool is_monitor() const { return false; }
    // Fails for the other direction ("Device does not support input") and
    // for devices that cannot be queried.
    virtual base::Result<DeviceConfig> default_config(StreamDirection direction) const = 0;
    // A stream that is not yet running.
    virtual base::Result<std::unique_ptr<AudioStream>> build_input_stream(const StreamConfig& config,
                                                                          SampleFormat format, InputDataCallback data,
                                                                          StreamErrorCallback error) = 0;
    virtual base::Result<std::unique_ptr<AudioStream>> build_output_stream(const StreamConfig& config,
                                                                           SampleFormat format, OutputDataCallback data,
                                                                           StreamErrorCallback error) = 0;
};

// The audio service of the system. Safe to use from several threads.
class AudioHost {
public:
    virtual ~AudioHost() = default;
    // Every active endpoint of both directions, in the system's order.
    virtual base::Result<std::vector<std::unique_ptr<AudioDevice>>> devices() = 0;
    // The system default endpoint of the direction, or null when there is
    // none; an error when the devices cannot be listed, which is not the
    // same as having none.
    virtual base::Result<std::unique_ptr<AudioDevice>> default_device(StreamDirection direction) = 0;
};

}  // namespace zarvi::voice
