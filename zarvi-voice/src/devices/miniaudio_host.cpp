/*
 * Exposes miniaudio as an AudioHost. One context, created on first use, is shared by everything;
 * when it runs on PulseAudio, a device watch is made beside it. connection() creates these under
 * the host's mutex and hands out a Connection snapshot. entries() then takes the watch's list
 * while it still belongs to that context, and otherwise lists through the context under its calls
 * lock. Each entry becomes a MiniaudioDevice, which keeps the context alive and queries its format
 * or builds streams, either by the entry's id or as the system default.
 */
#include "zarvi/voice/miniaudio_host.hpp"

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "devices/device_watch.hpp"
#include "devices/miniaudio_context.hpp"
#include "devices/miniaudio_stream.hpp"

namespace zarvi::voice {
namespace {

using base::Result;
using devices::MiniaudioContext;

constexpr const char* kApplicationName = "Zarvi";
// What a device that takes any channel count or rate is opened with.
constexpr std::uint16_t kAnyChannels = 2;
constexpr std::uint32_t kAnySampleRate = 48000;
// miniaudio delivers callbacks of exactly the size asked for, whatever the
// backend's own period, so every size is honoured; we go up to one second,
// the length of the stream's ring.
constexpr std::uint32_t kSmallestBufferFrames = 1;

StreamDirection from_zma(zma_direction direction) {
    return direction == ZMA_CAPTURE ? StreamDirection::Input : StreamDirection::Output;
}

SampleFormat from_zma(zma_format format) {
    switch (format) {
    case ZMA_FORMAT_U8:
        return SampleFormat::U8;
    case ZMA_FORMAT_S16:
        return SampleFormat::I16;
    case ZMA_FORMAT_S24:
        return SampleFormat::I24;
    case ZMA_FORMAT_S32:
        return SampleFormat::I32;
    // A device that takes any format gets floats, converted by miniaudio.
    case ZMA_FORMAT_ANY:
    case ZMA_FORMAT_F32:
        break;
    }
    // Reached by ZMA_FORMAT_ANY and ZMA_FORMAT_F32, and by any value outside the enum.
    return SampleFormat::F32;
}

enum class Addressing {
    ById,
    // Opened as the system default, so the stream follows the default.
    AsDefault,
};

// One listed device holding its own copy of the entry, so its name and direction stay as listed;
// the shared_ptr keeps the context alive as long as the device.
class MiniaudioDevice final : public AudioDevice {
public:
    MiniaudioDevice(std::shared_ptr<MiniaudioContext> context, const zma_device_entry& entry, Addressing addressing)
        : context_(std::move(context)), entry_(entry), addressing_(addressing) {}

    StreamDirection data_flow() const override { return from_zma(entry_.direction); }

    Result<std::string> name() const override { return std::string(entry_.name); }

    // Asks the server for the format on each call rather than reusing entry_.native, under calls
    // because the connection is shared. Zero channels or rate fall back: a native 0 Hz with 0
    // channels gives 48000 Hz stereo and buffer sizes from 1 to 48000 frames.
    Result<DeviceConfig> default_config(StreamDirection direction) const override {
        if (direction != data_flow()) {
            return std::unexpected(unsupported_direction_error(direction));
        }
        zma_native_format native{};
        {
            // Scoped so the lock is released before the config is assembled.
            std::lock_guard lock(context_->calls);
            if (const int result = zma_context_native_format(context_->raw, entry_.direction, id(), &native);
                result != 0) {
                return std::unexpected(devices::miniaudio_error(result));
            }
        }
        const std::uint32_t rate = native.sample_rate != 0 ? native.sample_rate : kAnySampleRate;
        return DeviceConfig{
            .sample_rate = rate,
            .channels = native.channels != 0 ? static_cast<std::uint16_t>(native.channels) : kAnyChannels,
            .sample_format = from_zma(native.format),
            .buffer_size = BufferSizeRange{.min = kSmallestBufferFrames, .max = rate},
        };
    }

    Result<std::unique_ptr<AudioStream>> build_input_stream(const StreamConfig& config, SampleFormat format,
                                                            InputDataCallback data,
                                                            StreamErrorCallback error) override {
        return devices::build_miniaudio_input(target(), config, format, std::move(data), std::move(error));
    }

    Result<std::unique_ptr<AudioStream>> build_output_stream(const StreamConfig& config, SampleFormat format,
                                                             OutputDataCallback data,
                                                             StreamErrorCallback error) override {
        return devices::build_miniaudio_output(target(), config, format, std::move(data), std::move(error));
    }

private:
    // An AsDefault device passes no id, so its format queries and streams go to whatever device is
    // the default at that moment.
    const zma_device_id* id() const { return addressing_ == Addressing::ById ? &entry_.id : nullptr; }

    // The target copies the shared_ptr, so a built stream also keeps the context alive.
    devices::MiniaudioTarget target() const { return {.context = context_, .direction = entry_.direction, .id = id()}; }

    std::shared_ptr<MiniaudioContext> context_;
    zma_device_entry entry_;
    Addressing addressing_;
};

class MiniaudioHost final : public AudioHost {
public:
    // Every entry of the listing, in its order, addressed by id. A failure to connect or to list
    // is returned as the error.
    Result<std::vector<std::unique_ptr<AudioDevice>>> devices() override {
        auto connection = this->connection();
        if (!connection) return std::unexpected(std::move(connection.error()));
        auto entries = connection->entries();
        if (!entries) return std::unexpected(std::move(entries.error()));
        std::vector<std::unique_ptr<AudioDevice>> devices;
        devices.reserve(entries->size());
        for (const auto& entry : *entries) {
            devices.push_back(std::make_unique<MiniaudioDevice>(connection->context, entry, Addressing::ById));
        }
        return devices;
    }

    // The first entry marked default for this direction, opened as the default. A failure or a
    // missing default yields nullptr, not an error.
    std::unique_ptr<AudioDevice> default_device(StreamDirection direction) override {
        auto connection = this->connection();
        if (!connection) return nullptr;
        auto entries = connection->entries();
        if (!entries) return nullptr;
        for (const auto& entry : *entries) {
            if (entry.is_default != 0 && from_zma(entry.direction) == direction) {
                return std::make_unique<MiniaudioDevice>(connection->context, entry, Addressing::AsDefault);
            }
        }
        return nullptr;
    }

private:
    // The context and, on a server that announces its changes, the watch
    // that spares a listing.
    struct Connection {
        std::shared_ptr<MiniaudioContext> context;
        std::shared_ptr<devices::DeviceWatch> watch;
        // The watch's losses when the context was made: once the watch has
        // lost the server again, so has the context, whose listing then
        // tells so, while the watch would already know the new server.
        std::uint64_t watch_losses = 0;

        // What the watch knows of the context's server, else a fresh listing.
        Result<std::vector<zma_device_entry>> entries() const {
            if (watch) {
                // The watch's list is used only while its loss count matches the count taken when
                // this context was made; after a further loss, the context's own listing reports
                // the failure instead.
                if (auto known = watch->current(); known && known->losses == watch_losses) {
                    return std::move(known->entries);
                }
            }
            return list(*context);
        }
    };

    // A failed creation leaves context_ empty, so the next call tries again. The watch and its
    // loss count are set only for a PulseAudio context, right after that context is made.
    Result<Connection> connection() {
        std::lock_guard lock(mutex_);
        if (!context_) {
            zma_context* raw = nullptr;
            if (const int result = zma_context_create(kApplicationName, &raw); result != 0) {
                return std::unexpected(devices::miniaudio_error(result).context("no audio backend"));
            }
            context_ = std::make_shared<MiniaudioContext>(raw);
            if (zma_context_is_pulse(raw) != 0) {
                watch_ = devices::make_pulse_device_watch();
                watch_losses_ = watch_->losses();
            }
        }
        return Connection{context_, watch_, watch_losses_};
    }

    // The lambda captures nothing, so it converts to the plain zma_list_proc pointer, with the
    // vector passed as user. calls is held for the whole listing, since each callback arrives
    // during zma_context_list.
    static Result<std::vector<zma_device_entry>> list(MiniaudioContext& context) {
        std::vector<zma_device_entry> entries;
        const zma_list_proc each = [](void* user, const zma_device_entry* entry) {
            static_cast<std::vector<zma_device_entry>*>(user)->push_back(*entry);
        };
        std::lock_guard lock(context.calls);
        if (const int result = zma_context_list(context.raw, each, &entries); result != 0) {
            return std::unexpected(devices::miniaudio_error(result).context("could not list the audio devices"));
        }
        return entries;
    }

    std::mutex mutex_;
    std::shared_ptr<MiniaudioContext> context_;
    std::shared_ptr<devices::DeviceWatch> watch_;
    std::uint64_t watch_losses_ = 0;
};

}  // namespace

std::shared_ptr<AudioHost> make_miniaudio_host() { return std::make_shared<MiniaudioHost>(); }

}  // namespace zarvi::voice
