#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "devices/miniaudio/pulse/application_name.hpp"
#include "devices/miniaudio/pulse/device_watch.hpp"
#include "devices/miniaudio/pulse/endpoint_reader.hpp"
#include "devices/miniaudio/pulse/pulse_guards.h"
#include "zarvi/base/fatal.hpp"
#include "zarvi/voice/audio_layer.hpp"

namespace zarvi::voice::devices {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kThreadName = "audio-watch";
constexpr auto kReconnectPause = 1s;
// How long `current` waits for the server to answer; any other call into the
// server waits as long. A busy server can take a good part of a second.
constexpr auto kSyncLimit = std::chrono::milliseconds(ZMA_SERVER_REPLY_LIMIT_MS);
constexpr auto kWatched = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                                              PA_SUBSCRIPTION_MASK_SERVER);
// Everything runs on the main loop's thread with its lock held, except
// `current` and the destructor, which take the lock themselves. What
// `current` reads is guarded by `mutex_`, taken after the loop's lock.
class PulseDeviceWatch final : public DeviceWatch {
public:
    PulseDeviceWatch() : loop_(pa_threaded_mainloop_new()), reader_([this](EndpointReader::Read read) { on_read(std::move(read)); }) {
        if (loop_ == nullptr) base::fatal("cannot make a PulseAudio main loop");
        pa_threaded_mainloop_set_name(loop_, kThreadName);
        if (pa_threaded_mainloop_start(loop_) < 0) base::fatal("cannot start the PulseAudio main loop");
        pa_threaded_mainloop_lock(loop_);
        connect();
        pa_threaded_mainloop_unlock(loop_);
    }

    PulseDeviceWatch(const PulseDeviceWatch&) = delete;
    PulseDeviceWatch& operator=(const PulseDeviceWatch&) = delete;

    ~PulseDeviceWatch() override {
        pa_threaded_mainloop_lock(loop_);
        if (retry_ != nullptr) api()->time_free(retry_);
        if (reread_ != nullptr) api()->time_free(reread_);
        drop_context();
        pa_threaded_mainloop_unlock(loop_);
        pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
    }

    base::Result<std::optional<Known>> current() override {
        // A request answered in order behind every notification the server
        // sent before it: once it is answered, those have been read.
        std::uint64_t ticket = 0;
        std::uint64_t epoch = 0;
        pa_threaded_mainloop_lock(loop_);
        {
            std::lock_guard lock(mutex_);
            if (!ready_) {
                pa_threaded_mainloop_unlock(loop_);
                return std::nullopt;
            }
            // A server that has left a request unanswered this long is
            // stopped; asking it again would only wait as long once more.
            if (unanswered_too_long()) {
                pa_threaded_mainloop_unlock(loop_);
                return std::unexpected(server_not_answering_error());
            }
            pa_operation* sync = pa_context_get_server_info(context_, on_synced, this);
            if (sync == nullptr) {
                pa_threaded_mainloop_unlock(loop_);
                return std::nullopt;
            }
            pa_operation_unref(sync);
            ticket = ++syncs_sent_;
            epoch = epoch_;
            if (!unanswered_since_) unanswered_since_ = Clock::now();
        }
        pa_threaded_mainloop_unlock(loop_);

        // Within the caller's own deadline, when it has one.
        auto until = Clock::now() + kSyncLimit;
        if (const auto deadline = ServerWaitDeadline::current()) until = std::min(until, *deadline);
        std::unique_lock lock(mutex_);
        const bool answered =
            synced_.wait_until(lock, until, [&] { return epoch_ != epoch || syncs_answered_ >= ticket; });
        if (!answered) return std::unexpected(server_not_answering_error());
        if (epoch_ != epoch || !known_changes_ || *known_changes_ != changes_) return std::nullopt;
        return Known{.entries = known_, .losses = epoch_};
    }

    std::uint64_t losses() override {
        std::lock_guard lock(mutex_);
        return epoch_;
    }

    bool not_answering() override {
        std::lock_guard lock(mutex_);
        return unanswered_too_long();
    }

private:
    // With `mutex_` held.
    bool unanswered_too_long() const { return unanswered_since_ && Clock::now() - *unanswered_since_ >= kSyncLimit; }

    pa_mainloop_api* api() { return pa_threaded_mainloop_get_api(loop_); }

    void connect() {
        context_ = pa_context_new(api(), kApplicationName);
        if (context_ == nullptr) base::fatal("cannot make a PulseAudio context");
        pa_context_set_state_callback(context_, on_state, this);
        pa_context_set_subscribe_callback(context_, on_event, this);
        // Never spawn a server: the watch only follows the one that is there.
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) lose();
    }

    void drop_context() {
        if (context_ == nullptr) return;
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_set_subscribe_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
    }

    // The connection is gone or could not be made: nothing known is fresh
    // any more; a new connection is tried after a pause.
    void lose() {
        {
            std::lock_guard lock(mutex_);
            ready_ = false;
            known_changes_.reset();
            ++epoch_;
            syncs_answered_ = syncs_sent_;
            unanswered_since_.reset();
        }
        synced_.notify_all();
        reader_.cancel();
        if (reread_ != nullptr) {
            api()->time_free(reread_);
            reread_ = nullptr;
        }
        drop_context();
        if (retry_ != nullptr) return;
        timeval when{};
        pa_gettimeofday(&when);
        pa_timeval_add(&when, std::chrono::duration_cast<std::chrono::microseconds>(kReconnectPause).count());
        retry_ = api()->time_new(api(), &when, on_retry, this);
    }

    void on_ready() {
        // Subscribed before the first reading, so no change falls between.
        pa_operation* subscribed = pa_context_subscribe(context_, kWatched, nullptr, nullptr);
        if (subscribed == nullptr) {
            lose();
            return;
        }
        pa_operation_unref(subscribed);
        {
            std::lock_guard lock(mutex_);
            ready_ = true;
        }
        changed();
    }

    void changed() {
        {
            std::lock_guard lock(mutex_);
            ++changes_;
        }
        if (!reader_.busy()) read();
    }

    void read() {
        std::uint64_t changes = 0;
        {
            std::lock_guard lock(mutex_);
            changes = changes_;
        }
        if (!reader_.start(context_, changes)) lose();
    }

    // A whole reading publishes it, or reads again when a change came in
    // meanwhile. A reading the server cut short is never published: nothing
    // is known until a later one works, and the host lists for itself
    // meanwhile.
    void on_read(EndpointReader::Read done) {
        if (done.failed) {
            read_later();
            return;
        }
        bool again = false;
        {
            std::lock_guard lock(mutex_);
            if (done.changes == changes_) {
                known_ = std::move(done.entries);
                known_changes_ = done.changes;
            } else {
                again = true;
            }
        }
        if (again) read();
    }

    void read_later() {
        if (reread_ != nullptr) return;
        timeval when{};
        pa_gettimeofday(&when);
        pa_timeval_add(&when, std::chrono::duration_cast<std::chrono::microseconds>(kReconnectPause).count());
        reread_ = api()->time_new(api(), &when, on_reread, this);
    }

    static void on_reread(pa_mainloop_api* api, pa_time_event* event, const timeval*, void* user) {
        auto& watch = *static_cast<PulseDeviceWatch*>(user);
        api->time_free(event);
        watch.reread_ = nullptr;
        if (watch.context_ != nullptr && !watch.reader_.busy()) watch.read();
    }

    static void on_state(pa_context* context, void* user) {
        auto& watch = *static_cast<PulseDeviceWatch*>(user);
        switch (pa_context_get_state(context)) {
        case PA_CONTEXT_READY:
            watch.on_ready();
            break;
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            watch.lose();
            break;
        default:
            break;
        }
    }

    static void on_event(pa_context*, pa_subscription_event_type_t, std::uint32_t, void* user) {
        static_cast<PulseDeviceWatch*>(user)->changed();
    }

    static void on_retry(pa_mainloop_api* api, pa_time_event* event, const timeval*, void* user) {
        auto& watch = *static_cast<PulseDeviceWatch*>(user);
        api->time_free(event);
        watch.retry_ = nullptr;
        watch.connect();
    }

    // Answered in order: every request sent before this one is answered too.
    // libpulse's own time-out also ends here, and so does a request that
    // waited for a server stopped a long while: the next one asks afresh.
    static void on_synced(pa_context*, const pa_server_info*, void* user) {
        auto& watch = *static_cast<PulseDeviceWatch*>(user);
        {
            std::lock_guard lock(watch.mutex_);
            ++watch.syncs_answered_;
            if (watch.syncs_answered_ >= watch.syncs_sent_) watch.unanswered_since_.reset();
        }
        watch.synced_.notify_all();
    }

    pa_threaded_mainloop* const loop_;
    // Owned by the loop's thread (or its lock's holder).
    pa_context* context_ = nullptr;
    pa_time_event* retry_ = nullptr;
    pa_time_event* reread_ = nullptr;
    EndpointReader reader_;

    std::mutex mutex_;
    std::condition_variable synced_;
    bool ready_ = false;
    // Counts connection losses, so a wait knows its answer can no longer come.
    std::uint64_t epoch_ = 0;
    std::uint64_t syncs_sent_ = 0;
    std::uint64_t syncs_answered_ = 0;
    // When the oldest request still unanswered was sent.
    std::optional<Clock::time_point> unanswered_since_;
    // Changes announced so far, and the count that `known_` was read after.
    std::uint64_t changes_ = 0;
    std::optional<std::uint64_t> known_changes_;
    std::vector<zma_device_entry> known_;
};

}  // namespace

std::unique_ptr<DeviceWatch> make_pulse_device_watch() { return std::make_unique<PulseDeviceWatch>(); }

}  // namespace zarvi::voice::devices
