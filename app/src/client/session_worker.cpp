/*
 * Runs one session's worker loop: it waits briefly for a command, applies it to the SessionWorker
 * state and answers the requester, then pumps control events and publishes a snapshot when the
 * state changed. Snapshots are built from the worker's fields, and the room views are cached and
 * rebuilt only when the presence generation, the own identity or the connection state changes.
 * Once the command channel closes, the loop ends and releases the commands, then voice, then the
 * connection.
 */
#include "session_worker.hpp"

#include <type_traits>
#include <utility>

namespace zarvi::app {
namespace {

// The longest wait for a command, so control events and snapshots are still handled about every 20
// ms while no command arrives.
constexpr auto kCommandWait = std::chrono::milliseconds(20);
constexpr const char* kReconnectingJoin = "Reconnecting to the server. Join again once it's back.";

// Microseconds to whole milliseconds, rounded up; 0 means not measured.
std::optional<std::uint32_t> rtt_ms(std::uint64_t rtt_us) {
    if (rtt_us == 0) return std::nullopt;
    // Rounding up keeps any measured time above zero: 1500 µs gives (1500 + 999) / 1000 = 2 ms,
    // and 1 µs gives 1 ms.
    return std::uint32_t((rtt_us + 999) / 1000);
}

CommandReply run_command(SessionWorker& worker, SessionCommand& command) {
    return std::visit(
        [&](auto& request) -> CommandReply {
            using T = std::decay_t<decltype(request)>;
            if constexpr (std::is_same_v<T, JoinVoice>) {
                worker.error.reset();
                // While reconnecting, a join fails at once with a hint to try again, and any voice
                // still held is dropped.
                if (!worker.connection) {
                    drop_voice_session(worker);
                    return base::fail(kReconnectingJoin);
                }
                // A join the user asks for replaces any pending automatic rejoin.
                worker.rejoin.reset();
                auto joined = join_voice_room(worker, request.room_id);
                // A join that failed partway leaves no half-built voice session behind.
                if (!joined) drop_voice_session(worker);
                return joined;
            } else if constexpr (std::is_same_v<T, LeaveVoice>) {
                drop_voice_session(worker);
                worker.rejoin.reset();
                return {};
            } else if constexpr (std::is_same_v<T, SetVoiceState>) {
                worker.muted = request.muted;
                worker.deafened = request.deafened;
                return push_mute_state(worker);
            } else if constexpr (std::is_same_v<T, SetAudioDevices>) {
                worker.devices = DeviceChoice{request.input, request.output};
                return apply_audio_devices(worker);
            } else {
                // The setting is kept even without voice, so a later join uses it; a failed send
                // means the engine no longer takes commands.
                worker.processing = request.processing;
                if (worker.voice && !worker.voice->engine.commands.send(voice::UpdateProcessing{request.processing})) {
                    return base::fail(kWorkerStopped);
                }
                return {};
            }
        },
        command);
}

ReplyTo& reply_channel(SessionCommand& command) {
    return std::visit([](auto& request) -> ReplyTo& { return request.reply_to; }, command);
}

}  // namespace

void run_session_worker(SessionWorker worker, CommandReceiver commands) {
    publish_if_changed(worker);
    while (true) {
        auto command = commands.recv_until(Clock::now() + kCommandWait);
        if (command) {
            CommandReply reply = run_command(worker, *command);
            std::move(reply_channel(*command)).send(std::move(reply));  // a requester that left is no matter
        } else if (command.error() == base::RecvError::Closed) {
            break;
        }
        pump_control_events(worker);
        publish_if_changed(worker);
    }
    // Released in this order: the commands, voice, the connection, the rest.
    { auto gone = std::move(commands); }
    drop_voice_session(worker);
    worker.connection.reset();
}

namespace {

std::optional<OwnIdentity> own_identity(const SessionWorker& worker) {
    if (!worker.voice) return std::nullopt;
    // The own identity exists exactly while in voice, which snapshot_apart_from_rooms relies on
    // when it reads `own->speaking`.
    return OwnIdentity{std::to_string(worker.voice->session_id), worker.voice->flags->speaking.load()};
}

std::vector<RoomView> room_views(const SessionWorker& worker, const std::optional<OwnIdentity>& own) {
    auto views = build_room_views(worker.rooms, worker.presence, own);
    // Without a connection the rooms stay listed but are shown without members.
    if (!worker.connection) {
        for (auto& room : views) room.members.clear();
    }
    return views;
}

// Every field but `rooms`, which is left empty.
StateSnapshot snapshot_apart_from_rooms(const SessionWorker& worker, const std::optional<OwnIdentity>& own) {
    StateSnapshot snapshot;
    // Every snapshot from the worker reports connected, even while reconnecting; the reconnecting
    // field carries that state.
    snapshot.connected = true;
    snapshot.server = worker.server;
    snapshot.name = worker.name;
    snapshot.muted = worker.muted;
    snapshot.deafened = worker.deafened;
    if (worker.voice) {
        const voice::EngineHandle& engine = worker.voice->engine;
        snapshot.voice = VoiceView{worker.voice->room_id, worker.voice->session_id,
                                   own->speaking,         rtt_ms(engine.stats->rtt_us.load()),
                                   engine.input_name,     engine.output_name};
    }
    if (worker.reconnect) snapshot.reconnecting = ReconnectState{worker.reconnect->failures, worker.reconnect->reason};
    if (worker.rejoin) snapshot.rejoin_room = worker.rejoin->room_id;
    // An explicit error takes precedence; a device problem shows only while in voice, with a
    // period appended.
    if (worker.error) {
        snapshot.error = worker.error;
    } else if (worker.voice && worker.device_problem) {
        snapshot.error = *worker.device_problem + ".";
    }
    return snapshot;
}

RoomViewCache& current_room_views(SessionWorker& worker, const std::optional<OwnIdentity>& own) {
    const bool connected = worker.connection.has_value();
    auto& cache = worker.room_views;
    // A change of presence generation, own identity (which holds the speaking flag) or connection
    // state rebuilds the views; a new cache starts out fresh.
    if (!cache || cache->presence_generation != worker.presence_generation || cache->own != own ||
        cache->connected != connected) {
        cache = RoomViewCache{worker.presence_generation, own, connected, room_views(worker, own)};
    }
    return *cache;
}

// Whether the published snapshot equals `roomless` in every field but the rooms.
bool same_apart_from_rooms(StateSnapshot& published, const StateSnapshot& roomless) {
    // The published rooms are swapped out for the comparison and put back, so the large room list
    // is neither copied nor compared.
    auto rooms = std::exchange(published.rooms, {});
    const bool same = published == roomless;
    published.rooms = std::move(rooms);
    return same;
}

}  // namespace

StateSnapshot build_snapshot(const SessionWorker& worker) {
    // Builds a complete snapshot without touching the cache, so it works on a const worker.
    const auto own = own_identity(worker);
    StateSnapshot snapshot = snapshot_apart_from_rooms(worker, own);
    snapshot.rooms = room_views(worker, own);
    return snapshot;
}

void publish_if_changed(SessionWorker& worker) {
    const auto own = own_identity(worker);
    RoomViewCache& views = current_room_views(worker, own);
    StateSnapshot snapshot = snapshot_apart_from_rooms(worker, own);
    // Views that are not fresh are those of the published snapshot.
    if (worker.last_published && !views.fresh && same_apart_from_rooms(*worker.last_published, snapshot)) return;
    // The views are copied into the snapshot and marked not fresh, so while nothing else changes
    // the next turn takes the cheap early return above.
    snapshot.rooms = views.views;
    views.fresh = false;
    if (worker.last_published && *worker.last_published == snapshot) return;
    // The callback runs before the snapshot is stored as the last published one.
    worker.on_state.on_session_state(snapshot);
    worker.last_published = std::move(snapshot);
}

}  // namespace zarvi::app
