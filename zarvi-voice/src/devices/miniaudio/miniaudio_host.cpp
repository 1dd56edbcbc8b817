#include "zarvi/voice/miniaudio_host.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "devices/miniaudio/context_keeper.hpp"
#include "devices/miniaudio/pulse/device_watch.hpp"
#include "devices/miniaudio/miniaudio_stream.hpp"

namespace zarvi::voice {
namespace {

using base::Result;
using devices::ContextKeeper;
using devices::MiniaudioContext;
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
    return SampleFormat::F32;
}

enum class Addressing {
    ById,
    // Opened as the system default, so the stream follows the default.
    AsDefault,
};

class MiniaudioDevice final : public AudioDevice {
public:
    MiniaudioDevice(std::shared_ptr<ContextKeeper> keeper, std::shared_ptr<MiniaudioContext> context,
                    const zma_device_entry& entry, Addressing addressing)
        : keeper_(std::move(keeper)), context_(std::move(context)), entry_(entry), addressing_(addressing) {}

    StreamDirection data_flow() const override { return from_zma(entry_.direction); }

    Result<std::string> name() const override { return std::string(entry_.name); }

    bool is_monitor() const override { return entry_.is_monitor != 0; }

    // From the listing when it read the format: no question to the server,
    // which may have removed the device since.
    Result<DeviceConfig> default_config(StreamDirection direction) const override {
        if (direction != data_flow()) {
            return std::unexpected(unsupported_direction_error(direction));
        }
        zma_native_format native = entry_.native;
        if (entry_.has_native == 0) {
            auto queried = keeper_->call(context_, [&](MiniaudioContext& context) {
                return zma_context_native_format(context.raw, entry_.direction, id(), &native);
            });
            if (!queried) return std::unexpected(std::move(queried.error()));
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
    const zma_device_id* id() const { return addressing_ == Addressing::ById ? &entry_.id : nullptr; }

    devices::MiniaudioTarget target() const {
        return {.keeper = keeper_, .context = context_, .direction = entry_.direction, .id = id()};
    }

    std::shared_ptr<ContextKeeper> keeper_;
    // The context it was listed on, or the fresh one after a call found that
    // one's connection gone; the ids of a server's devices stay valid across
    // its restarts.
    mutable std::shared_ptr<MiniaudioContext> context_;
    zma_device_entry entry_;
    Addressing addressing_;
};

class MiniaudioHost final : public AudioHost {
public:
    Result<std::vector<std::unique_ptr<AudioDevice>>> devices() override {
        auto listed = list();
        if (!listed) return std::unexpected(std::move(listed.error()));
        auto& [context, entries] = *listed;
        std::vector<std::unique_ptr<AudioDevice>> devices;
        devices.reserve(entries.size());
        for (const auto& entry : entries) {
            devices.push_back(std::make_unique<MiniaudioDevice>(keeper_, context, entry, Addressing::ById));
        }
        return devices;
    }

    Result<std::unique_ptr<AudioDevice>> default_device(StreamDirection direction) override {
        auto listed = list();
        if (!listed) return std::unexpected(std::move(listed.error()));
        auto& [context, entries] = *listed;
        for (const auto& entry : entries) {
            if (entry.is_default != 0 && from_zma(entry.direction) == direction) {
                return std::make_unique<MiniaudioDevice>(keeper_, context, entry, Addressing::AsDefault);
            }
        }
        return std::unique_ptr<AudioDevice>();
    }

private:
    struct Listing {
        std::shared_ptr<MiniaudioContext> context;
        std::vector<zma_device_entry> entries;
    };

    Result<Listing> list() {
        constexpr const char* kContext = "could not list the audio devices";
        // Known at once; a fresh context would first wait for the server.
        if (watch_not_answering()) return std::unexpected(server_not_answering_error().context(kContext));
        auto context = keeper_->current();
        if (!context) return std::unexpected(std::move(context.error()).context(kContext));
        Listing listing{.context = std::move(*context)};
        auto known = watched(listing.context);
        if (!known) return std::unexpected(std::move(known.error()).context(kContext));
        if (*known) {
            listing.entries = std::move(**known);
            monitors_last(listing.entries);
            return listing;
        }
        const zma_list_proc each = [](void* user, const zma_device_entry* entry) {
            static_cast<std::vector<zma_device_entry>*>(user)->push_back(*entry);
        };
        auto listed = keeper_->call(listing.context, [&](MiniaudioContext& on) {
            listing.entries.clear();
            return zma_context_list(on.raw, each, &listing.entries);
        });
        if (!listed) return std::unexpected(std::move(listed.error()).context(kContext));
        monitors_last(listing.entries);
        return listing;
    }

    // A monitor records what an output plays; the real inputs come first,
    // so that a monitor is never the first choice of a list.
    static void monitors_last(std::vector<zma_device_entry>& entries) {
        std::stable_partition(entries.begin(), entries.end(),
                              [](const zma_device_entry& entry) { return entry.is_monitor == 0; });
    }

    bool watch_not_answering() {
        std::lock_guard lock(watch_mutex_);
        return watch_ && watch_->not_answering();
    }

    // What the watch knows of the context's server, on a server that
    // announces its changes; nothing when a listing must tell; an error when
    // the server does not answer the watch, which a listing would wait for.
    Result<std::optional<std::vector<zma_device_entry>>> watched(const std::shared_ptr<MiniaudioContext>& context) {
        std::lock_guard lock(watch_mutex_);
        const bool same_context = !watched_context_.owner_before(context) && !context.owner_before(watched_context_);
        if (!same_context) {
            // The first context, or a fresh one after the server was lost:
            // the watch stands in only while it keeps the connection it had
            // when this context was first seen. Once it has lost the server
            // again, so has the context, whose listing then tells so, while
            // the watch would already know the new server.
            watched_context_ = context;
            if (!watch_ && zma_context_is_pulse(context->raw) != 0) watch_ = devices::make_pulse_device_watch();
            if (watch_) watch_losses_ = watch_->losses();
        }
        if (!watch_) return std::nullopt;
        auto known = watch_->current();
        if (!known) return std::unexpected(std::move(known.error()));
        if (!*known || (*known)->losses != watch_losses_) return std::nullopt;
        return std::move((*known)->entries);
    }

    std::shared_ptr<ContextKeeper> keeper_ = std::make_shared<ContextKeeper>();
    std::mutex watch_mutex_;
    std::weak_ptr<MiniaudioContext> watched_context_;
    std::shared_ptr<devices::DeviceWatch> watch_;
    std::uint64_t watch_losses_ = 0;
};

}  // namespace

std::shared_ptr<AudioHost> make_miniaudio_host() { return std::make_shared<MiniaudioHost>(); }

}  // namespace zarvi::voice
