/*
 * Implements the scripted host. FakeAudioHost, each FakeAudioDevice it hands out and each
 * FakeAudioStream share one State through shared_ptr, so scripted counters such as build, start
 * and listing failures count down across all of them, and every build goes into one list. Devices
 * look up their FakeDevice by index on each query, so changes a test makes to the script after
 * listing still take effect. A build records a FakeStream before it can fail; a built stream's
 * destructor waits out a held drop, then clears the callbacks under their mutex and marks the
 * record dropped.
 */
#include "zarvi/voice/testing/fake_audio_host.hpp"

#include <utility>

#include "zarvi/base/fatal.hpp"
#include "zarvi/base/thread.hpp"

namespace zarvi::voice::testing {

struct FakeAudioHost::State {
    std::vector<FakeDevice> devices;
    std::optional<std::string> listing_error;
    // Listings still to fail with `listing_error`; none: every one fails.
    std::optional<std::size_t> failures_left;
    // Indices into devices, set only through set_default.
    std::optional<std::size_t> default_input;
    std::optional<std::size_t> default_output;
    // Shared with the streams, so a record outlives its stream and can be inspected after the
    // drop.
    std::vector<std::shared_ptr<FakeStream>> builds;
};

namespace {

using base::Result;

class FakeAudioStream final : public AudioStream {
public:
    FakeAudioStream(std::shared_ptr<FakeAudioHost::State> state, std::shared_ptr<FakeStream> record)
        : state_(std::move(state)), record_(std::move(record)) {}

    // The wait comes before the callbacks lock, so a test can keep delivering while a drop is
    // held. Clearing under the lock waits for a callback already running. dropped_by is written
    // before the atomic store, so a thread that sees dropped as true also sees the name.
    ~FakeAudioStream() override {
        record_->wait_until_let_drop();
        std::lock_guard lock(record_->callbacks);
        record_->input = nullptr;
        record_->output = nullptr;
        record_->error = nullptr;
        record_->dropped_by = base::current_thread_name();
        record_->dropped.store(true);
    }

    // start_failures belongs to the device, so it counts down across all of that device's streams;
    // once it reaches 0, plays succeed.
    Result<void> play() override {
        auto& device = state_->devices[record_->device];
        if (device.start_failures > 0) {
            --device.start_failures;
            return base::fail(std::string(kStartError));
        }
        record_->started = true;
        return {};
    }

    // If no fixed size was asked for, there is none. Otherwise the device's granted_frames wins
    // over the size asked: asking for 256 with granted_frames 480 gives 480, and granted_frames 0
    // gives none.
    std::optional<std::uint32_t> granted_buffer_frames() const override {
        if (!record_->config.fixed_frames) return std::nullopt;
        const std::uint32_t granted =
            state_->devices[record_->device].granted_frames.value_or(*record_->config.fixed_frames);
        if (granted == 0) return std::nullopt;
        return granted;
    }

private:
    std::shared_ptr<FakeAudioHost::State> state_;
    std::shared_ptr<FakeStream> record_;
};

class FakeAudioDevice final : public AudioDevice {
public:
    FakeAudioDevice(std::shared_ptr<FakeAudioHost::State> state, std::size_t index)
        : state_(std::move(state)), index_(index) {}

    StreamDirection data_flow() const override { return scripted().data_flow; }
    bool is_monitor() const override { return scripted().is_monitor; }

    Result<std::string> name() const override {
        if (scripted().name_error) return base::fail(*scripted().name_error);
        return scripted().name;
    }

    Result<DeviceConfig> default_config(StreamDirection direction) const override {
        // The direction is checked first, so a wrong direction gives the unsupported-direction
        // error even when config is absent.
        if (direction != scripted().data_flow) {
            return std::unexpected(unsupported_direction_error(direction));
        }
        if (!scripted().config) return base::fail(std::string(kConfigQueryError));
        return *scripted().config;
    }

    Result<std::unique_ptr<AudioStream>> build_input_stream(const StreamConfig& config, SampleFormat format,
                                                            InputDataCallback data,
                                                            StreamErrorCallback error) override {
        // An input build passes no output callback, so a record holds only one of the two data
        // callbacks.
        return build(StreamDirection::Input, config, format, std::move(data), nullptr, std::move(error));
    }

    Result<std::unique_ptr<AudioStream>> build_output_stream(const StreamConfig& config, SampleFormat format,
                                                             OutputDataCallback data,
                                                             StreamErrorCallback error) override {
        return build(StreamDirection::Output, config, format, nullptr, std::move(data), std::move(error));
    }

private:
    FakeDevice& scripted() const { return state_->devices[index_]; }

    Result<std::unique_ptr<AudioStream>> build(StreamDirection direction, const StreamConfig& config,
                                               SampleFormat format, InputDataCallback input, OutputDataCallback output,
                                               StreamErrorCallback error) {
        auto record = std::make_shared<FakeStream>();
        record->device = index_;
        record->direction = direction;
        record->config = config;
        record->format = format;
        // Recorded before the failure checks, so builds() lists failed attempts too; their built
        // stays false, and last_stream skips them.
        state_->builds.push_back(record);
        // Scripted build failures are used up before the fixed-size check. A refused fixed size
        // uses up nothing and fails every fixed-size build.
        if (scripted().build_failures > 0) {
            --scripted().build_failures;
            return base::fail(std::string(kBuildError));
        }
        if (config.fixed_frames && scripted().refuses_fixed_size) return base::fail(std::string(kFixedSizeError));
        // Callbacks are kept only by a successful build, so a failed one holds none.
        record->built = true;
        record->input = std::move(input);
        record->output = std::move(output);
        record->error = std::move(error);
        return std::make_unique<FakeAudioStream>(state_, std::move(record));
    }

    std::shared_ptr<FakeAudioHost::State> state_;
    std::size_t index_;
};

}  // namespace

void FakeStream::hold_drop() {
    std::lock_guard lock(drop_mutex_);
    drop_held_ = true;
}

void FakeStream::let_drop() {
    {
        std::lock_guard lock(drop_mutex_);
        drop_held_ = false;
    }
    // Notifying after the lock is released lets the waiting drop wake without blocking on
    // drop_mutex_.
    drop_changed_.notify_all();
}

bool FakeStream::drop_waiting() const {
    std::lock_guard lock(drop_mutex_);
    return drop_waiting_;
}

void FakeStream::wait_until_let_drop() {
    std::unique_lock lock(drop_mutex_);
    // drop_waiting_ is set only if a hold was in place when the drop began. The predicate returns
    // at once when not held, and after kHeldDropLimit the drop goes on even while still held.
    drop_waiting_ = drop_held_;
    drop_changed_.wait_for(lock, kHeldDropLimit, [this] { return !drop_held_; });
    drop_waiting_ = false;
}

FakeAudioHost::FakeAudioHost(std::vector<FakeDevice> devices) : state_(std::make_shared<State>()) {
    state_->devices = std::move(devices);
}

void FakeAudioHost::fail_listing(std::string text) {
    state_->listing_error = std::move(text);
    // With no count left, every listing fails until fail_next_listings(0) clears the error.
    state_->failures_left.reset();
}

void FakeAudioHost::fail_next_listings(std::size_t count, std::string text) {
    // A count of 0 clears any listing error, including one set by fail_listing.
    if (count == 0) {
        state_->listing_error.reset();
        return;
    }
    state_->listing_error = std::move(text);
    state_->failures_left = count;
}

std::optional<std::string> FakeAudioHost::listing_fails() {
    if (!state_->listing_error) return std::nullopt;
    auto error = state_->listing_error;
    // With a count of 2: the first listing fails and leaves 1; the second fails, reaches 0 and
    // clears the error; the third succeeds.
    if (state_->failures_left && --*state_->failures_left == 0) state_->listing_error.reset();
    return error;
}

void FakeAudioHost::set_default(StreamDirection direction, std::size_t index) {
    (direction == StreamDirection::Input ? state_->default_input : state_->default_output) = index;
}

const std::vector<std::shared_ptr<FakeStream>>& FakeAudioHost::builds() const { return state_->builds; }

FakeStream& FakeAudioHost::last_stream() const {
    // The search starts from the newest build, so a failed build after a good one does not hide
    // it.
    for (auto it = state_->builds.rbegin(); it != state_->builds.rend(); ++it) {
        if ((*it)->built) return **it;
    }
    // base::fatal ends the program here, so no reference is returned when nothing was built.
    base::fatal("the fake audio host has built no stream");
}

Result<std::vector<std::unique_ptr<AudioDevice>>> FakeAudioHost::devices() {
    if (auto error = listing_fails()) return base::fail(std::move(*error));
    std::vector<std::unique_ptr<AudioDevice>> devices;
    for (std::size_t i = 0; i < state_->devices.size(); ++i) {
        // Each device shares the host's state and is known only by its index.
        devices.push_back(std::make_unique<FakeAudioDevice>(state_, i));
    }
    return devices;
}

Result<std::unique_ptr<AudioDevice>> FakeAudioHost::default_device(StreamDirection direction) {
    // The default comes from the same listing as the devices.
    if (auto error = listing_fails()) return base::fail(std::move(*error));
    const auto index = direction == StreamDirection::Input ? state_->default_input : state_->default_output;
    // With no default set, the result is success with a null device, not an error.
    if (!index) return std::unique_ptr<AudioDevice>();
    return std::make_unique<FakeAudioDevice>(state_, *index);
}

}  // namespace zarvi::voice::testing
