/*
 * Builds the capture and playback streams that sit over the shim's devices. build maps the sample
 * format to a shim format, constructs a MiniaudioStream and opens its device through the target's
 * keeper. play starts the device and then a watchdog thread. The device thread's on_data counts
 * callbacks and records its kernel thread id; the watchdog reads both to promote that thread to
 * real-time and to report silence or a replaced context through the error callback. Destruction
 * stops and joins the watchdog before destroying the device.
 */
#include "devices/miniaudio/miniaudio_stream.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "devices/miniaudio/stream_watchdog.hpp"
#include "zarvi/base/thread.hpp"
#include "zarvi/base/thread_priority.hpp"

namespace zarvi::voice::devices {
namespace {

using base::Result;

constexpr std::string_view kSilentDeviceText = "the device stopped delivering audio";
constexpr std::string_view kServerLostText = "the connection to the sound server was lost";

// Formats with no shim counterpart give nothing, which build turns into an error before any device
// is created.
std::optional<zma_format> to_zma_format(SampleFormat format) {
    switch (format) {
    case SampleFormat::U8:
        return ZMA_FORMAT_U8;
    case SampleFormat::I16:
        return ZMA_FORMAT_S16;
    case SampleFormat::I24:
        return ZMA_FORMAT_S24;
    case SampleFormat::I32:
        return ZMA_FORMAT_S32;
    case SampleFormat::F32:
        return ZMA_FORMAT_F32;
    default:
        return std::nullopt;
    }
}

class MiniaudioStream final : public AudioStream {
public:
    MiniaudioStream(std::shared_ptr<MiniaudioContext> context, std::uint16_t channels, InputDataCallback input,
                    OutputDataCallback output, StreamErrorCallback error)
        : context_(std::move(context)),
          channels_(channels),
          input_(std::move(input)),
          output_(std::move(output)),
          error_(std::move(error)) {}

    MiniaudioStream(const MiniaudioStream&) = delete;
    MiniaudioStream& operator=(const MiniaudioStream&) = delete;

    // A watchdog exists only after a successful play. It is joined before the device is destroyed,
    // so no report is still running while the device is released.
    ~MiniaudioStream() override {
        if (watchdog_.joinable()) {
            {
                std::lock_guard lock(watch_mutex_);
                stopping_ = true;
            }
            watch_wake_.notify_one();
            watchdog_.join();
        }
        if (device_ != nullptr) zma_device_destroy(device_);
    }

    // The device gets this stream as its callback's user pointer, so the stream must stay at one
    // address: copying is deleted, and build holds it in a unique_ptr. An absent fixed_frames
    // passes 0, which asks for the backend's default period.
    Result<void> open(const MiniaudioTarget& target, const StreamConfig& config, zma_format format) {
        return target.keeper->call(context_, [&](MiniaudioContext& context) {
            return zma_device_create(context.raw, target.direction, target.id, format, config.channels,
                                     config.sample_rate, config.fixed_frames.value_or(0), &on_data, this, &device_);
        });
    }

    std::optional<std::uint32_t> granted_buffer_frames() const override {
        const unsigned frames = zma_device_granted_frames(device_);
        if (frames == 0) return std::nullopt;
        return frames;
    }

    std::optional<std::uint32_t> reported_latency_us() const override {
        const unsigned latency = zma_device_latency_us(device_);
        if (latency == ZMA_NO_LATENCY) return std::nullopt;
        return latency;
    }

    Result<void> play() override {
        const ShimWaitLimit limit;
        if (const int result = zma_device_start(device_); result != 0) {
            return std::unexpected(miniaudio_error(result));
        }
        // Started only once the device has started, so a failed play leaves no thread for the
        // destructor to join.
        watchdog_ = base::spawn_thread("audio-watchdog", [this] { watch(); });
        return {};
    }

private:
    // On the device thread: counts the call for the watchdog, then hands the
    // samples to the stream's data callback.
    static void on_data(void* user, void* output, const void* input, unsigned frames) {
        auto* self = static_cast<MiniaudioStream*>(user);
        // The watchdog promotes the device thread once it knows it.
        if (self->callbacks_.fetch_add(1, std::memory_order_relaxed) == 0) {
            self->device_thread_.store(base::current_kernel_thread_id(), std::memory_order_release);
        }
        // Samples span all channels: for example, 480 frames of 2 channels give 960 samples.
        const std::size_t samples = std::size_t(frames) * self->channels_;
        // build always passes null for one of the two callbacks, so input_ being set marks a
        // capture stream.
        if (self->input_) {
            self->input_(InputBuffer{.data = input, .samples = samples});
        } else {
            self->output_(OutputBuffer{.data = output, .samples = samples});
        }
    }

    // Reports the device as lost once its callbacks fall silent, and a
    // stream whose context lost its server at once: it never runs again.
    // Asks for real-time scheduling of the device thread once it ran, from
    // here, so that the device thread never waits for the answer.
    void watch() {
        SilenceRule rule(std::chrono::steady_clock::now());
        bool promoted = false;
        std::unique_lock lock(watch_mutex_);
        // Drops the lock around the error callback, so the destructor can set stopping_ while the
        // callback runs.
        auto report = [&](StreamErrorKind kind, std::string_view text) {
            lock.unlock();
            error_(StreamError{.kind = kind, .message = text});
            lock.lock();
        };
        // The predicate makes wait_for return true once stopping_ is set, which ends the loop.
        // Otherwise one round of checks runs every kWatchdogPeriod.
        while (!watch_wake_.wait_for(lock, kWatchdogPeriod, [this] { return stopping_; })) {
            // A thread id of 0 means no callback has arrived yet. promoted limits this to a single
            // request, made without the lock held.
            if (const auto device_thread = device_thread_.load(std::memory_order_acquire); !promoted && device_thread) {
                promoted = true;
                lock.unlock();
                base::promote_to_realtime(device_thread);
                lock.lock();
            }
            // A replaced context is reported once. The thread then sleeps until the destructor
            // sets stopping_, so it never also reports silence.
            if (context_->replaced.load()) {
                report(StreamErrorKind::StreamInvalidated, kServerLostText);
                watch_wake_.wait(lock, [this] { return stopping_; });
                return;
            }
            // went_silent judges from the time and the callback count. A report here does not end
            // the loop, so checks continue afterwards.
            if (rule.went_silent(std::chrono::steady_clock::now(), callbacks_.load(std::memory_order_relaxed))) {
                report(StreamErrorKind::DeviceNotAvailable, kSilentDeviceText);
            }
        }
    }

    std::shared_ptr<MiniaudioContext> context_;
    const std::uint16_t channels_;
    InputDataCallback input_;
    OutputDataCallback output_;
    StreamErrorCallback error_;
    zma_device* device_ = nullptr;
    // Relaxed order is enough because the watchdog only compares its value over time.
    std::atomic<std::uint64_t> callbacks_{0};
    // The kernel's id of the device thread, known from its first callback.
    std::atomic<base::KernelThreadId> device_thread_{0};

    std::mutex watch_mutex_;
    std::condition_variable watch_wake_;
    // Read and written only under watch_mutex_. The destructor sets it; the watchdog waits on it.
    bool stopping_ = false;
    base::Thread watchdog_;
};

Result<std::unique_ptr<AudioStream>> build(const MiniaudioTarget& target, const StreamConfig& config,
                                           SampleFormat format, InputDataCallback input, OutputDataCallback output,
                                           StreamErrorCallback error) {
    const auto device_format = to_zma_format(format);
    if (!device_format) return base::fail("the audio layer cannot carry " + std::string(sample_format_name(format)));
    auto stream = std::make_unique<MiniaudioStream>(target.context, config.channels, std::move(input),
                                                    std::move(output), std::move(error));
    // On failure the unique_ptr destroys the stream here. No watchdog exists yet, and device_ is
    // destroyed only if it was set.
    if (auto opened = stream->open(target, config, *device_format); !opened) {
        return std::unexpected(std::move(opened.error()));
    }
    return stream;
}

}  // namespace

Result<std::unique_ptr<AudioStream>> build_miniaudio_input(const MiniaudioTarget& target, const StreamConfig& config,
                                                           SampleFormat format, InputDataCallback data,
                                                           StreamErrorCallback error) {
    // The null output callback makes on_data treat this stream as capture.
    return build(target, config, format, std::move(data), nullptr, std::move(error));
}

Result<std::unique_ptr<AudioStream>> build_miniaudio_output(const MiniaudioTarget& target, const StreamConfig& config,
                                                            SampleFormat format, OutputDataCallback data,
                                                            StreamErrorCallback error) {
    // The null input callback makes on_data hand each buffer to the output callback.
    return build(target, config, format, nullptr, std::move(data), std::move(error));
}

}  // namespace zarvi::voice::devices
