#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server_connection.hpp"
#include "voice_session.hpp"
#include "zarvi/app/app_state.hpp"
#include "zarvi/app/presence.hpp"
#include "zarvi/app/session_command.hpp"
#include "zarvi/base/thread.hpp"
#include "zarvi/voice/audio_layer.hpp"

namespace zarvi::app {

using Clock = std::chrono::steady_clock;

// Why a request to the voice worker gets no answer.
inline constexpr const char* kWorkerStopped = "the voice worker has stopped";

// While the session has no connection.
struct Reconnection {
    // Present while an attempt thread runs.
    std::optional<base::Receiver<base::Result<ConnectedServer>>> attempt;
    std::string reason;
    Clock::time_point next_attempt;
    std::uint32_t failures = 0;
};

// Starts a named thread, or gives the system's reason why it cannot.
using ThreadStarter = std::function<base::Result<base::Thread>(std::string_view name, std::function<void()> body)>;

struct PendingRejoin {
    std::uint64_t room_id = 0;
    Clock::time_point due;
};

// The room views of the last snapshot and what they were built from: they
// are rebuilt only when one of these changes, not on every turn, so that an
// idle session in a large room costs next to nothing.
struct RoomViewCache {
    std::uint64_t presence_generation = 0;
    std::optional<OwnIdentity> own;
    bool connected = false;
    std::vector<RoomView> views;
    // Built since the last snapshot was compared with the published one.
    bool fresh = true;
};

// The state of one session, owned by its "zarvi-client" thread alone.
struct SessionWorker {
    std::optional<StateSnapshot> last_published;
    std::optional<VoiceSession> voice;
    std::optional<ServerConnection> connection;
    std::vector<Room> rooms;
    PresenceTable presence = new_presence_table();
    std::optional<Reconnection> reconnect;
    std::string server;
    std::string name;
    DeviceChoice devices;
    std::optional<std::string> device_problem;
    std::optional<std::string> error;
    Clock::time_point next_device_check = Clock::now();
    std::optional<PendingRejoin> rejoin;
    StateCallback on_state;
    bool muted = false;
    bool deafened = false;
    Processing processing;
    // The audio device layer that lists the devices; the worker opens its streams there.
    voice::AudioHost* audio_host = nullptr;
    // Starts the "zarvi-reconnect" threads. Tests make it fail, which the
    // system's own thread start cannot be made to do on demand.
    ThreadStarter start_thread = [](std::string_view name, std::function<void()> body) {
        return base::try_spawn_thread(name, std::move(body));
    };
    // Advanced by every change of `rooms` or `presence` (presence_changed).
    std::uint64_t presence_generation = 0;
    std::optional<RoomViewCache> room_views;
};

// Records that `rooms` or `presence` changed, so the room views are rebuilt.
inline void presence_changed(SessionWorker& worker) { ++worker.presence_generation; }

// The body of "zarvi-client": commands, control events, reconnection and
// snapshots, until no sender of the command channel is left.
void run_session_worker(SessionWorker worker, CommandReceiver commands);

// Builds the snapshot and hands it on when it differs from the last one;
// the room views are rebuilt only when presence, the room list, the own
// identity or the connection changed.
void publish_if_changed(SessionWorker& worker);
StateSnapshot build_snapshot(const SessionWorker& worker);

// One pass over the control events, reconnection and due rejoins.
void pump_control_events(SessionWorker& worker);

// The wait before the next attempt after `failures` failures, scaled by
// 0.75 + 0.5 r with r in [0, 1).
std::chrono::nanoseconds reconnect_delay(std::uint32_t failures, double r);

// Enters a room's voice: the topic, the UDP link, the devices, the engine,
// then the mute push. The callers stop voice after any failure.
base::Result<void> join_voice_room(SessionWorker& worker, std::uint64_t room_id);
// Sets the shared flags and pushes "set_state"; nothing while not in voice.
base::Result<void> push_mute_state(SessionWorker& worker);
// Leaving voice: the engine stops, then the topic is left, then the flags go.
void drop_voice_session(SessionWorker& worker);

// The device to open: the environment's override when set, else the saved
// choice when it matches a device, else the system default.
base::Result<std::string> resolve_audio_device(voice::AudioHost& host, voice::StreamDirection direction,
                                               const std::optional<std::string>& saved);
// Reopens a stream whose device should change or whose stream failed, and
// schedules the next check; the error is the problem found.
base::Result<void> apply_audio_devices(SessionWorker& worker);

}  // namespace zarvi::app
