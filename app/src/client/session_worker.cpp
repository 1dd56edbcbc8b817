#include "session_worker.hpp"

#include <type_traits>
#include <utility>

namespace zarvi::app {
namespace {

constexpr auto kCommandWait = std::chrono::milliseconds(20);
constexpr const char* kReconnectingJoin = "Reconnecting to the server. Join again once it's back.";

// Microseconds to whole milliseconds, rounded up; 0 means not measured.
std::optional<std::uint32_t> rtt_ms(std::uint64_t rtt_us) {
    if (rtt_us == 0) return std::nullopt;
    return std::uint32_t((rtt_us + 999) / 1000);
}

CommandReply run_command(SessionWorker& w, SessionCommand& command) {
    return std::visit(
        [&](auto& c) -> CommandReply {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, JoinVoice>) {
                w.error.reset();
                if (!w.connection) {
                    drop_voice_session(w);
                    return base::fail(kReconnectingJoin);
                }
                w.rejoin.reset();
                auto joined = join_voice_room(w, c.room_id);
                if (!joined) drop_voice_session(w);
                return joined;
            } else if constexpr (std::is_same_v<T, LeaveVoice>) {
                drop_voice_session(w);
                w.rejoin.reset();
                return {};
            } else if constexpr (std::is_same_v<T, SetVoiceState>) {
                w.muted = c.muted;
                w.deafened = c.deafened;
                return push_mute_state(w);
            } else if constexpr (std::is_same_v<T, SetAudioDevices>) {
                w.devices = DeviceChoice{c.input, c.output};
                return apply_audio_devices(w);
            } else {
                w.processing = c.processing;
                if (w.voice && !w.voice->engine.commands.send(voice::UpdateProcessing{c.processing})) {
                    return base::fail(kWorkerStopped);
                }
                return {};
            }
        },
        command);
}

ReplyTo& reply_channel(SessionCommand& command) {
    return std::visit([](auto& c) -> ReplyTo& { return c.reply_to; }, command);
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

std::optional<OwnIdentity> own_identity(const SessionWorker& w) {
    if (!w.voice) return std::nullopt;
    return OwnIdentity{std::to_string(w.voice->session_id), w.voice->flags->speaking.load()};
}

std::vector<RoomView> room_views(const SessionWorker& w, const std::optional<OwnIdentity>& own) {
    auto views = build_room_views(w.rooms, w.presence, own);
    if (!w.connection) {
        for (auto& room : views) room.members.clear();
    }
    return views;
}

// Every field but `rooms`, which is left empty.
StateSnapshot snapshot_apart_from_rooms(const SessionWorker& w, const std::optional<OwnIdentity>& own) {
    StateSnapshot s;
    s.connected = true;
    s.server = w.server;
    s.name = w.name;
    s.muted = w.muted;
    s.deafened = w.deafened;
    if (w.voice) {
        const voice::EngineHandle& engine = w.voice->engine;
        s.voice = VoiceView{w.voice->room_id,  w.voice->session_id, own->speaking, rtt_ms(engine.stats->rtt_us.load()),
                            engine.input_name, engine.output_name};
    }
    if (w.reconnect) s.reconnecting = ReconnectState{w.reconnect->failures, w.reconnect->reason};
    if (w.rejoin) s.rejoin_room = w.rejoin->room_id;
    if (w.error) {
        s.error = w.error;
    } else if (w.voice && w.device_problem) {
        s.error = *w.device_problem + ".";
    }
    return s;
}

RoomViewCache& current_room_views(SessionWorker& w, const std::optional<OwnIdentity>& own) {
    const bool connected = w.connection.has_value();
    auto& cache = w.room_views;
    if (!cache || cache->presence_generation != w.presence_generation || cache->own != own ||
        cache->connected != connected) {
        cache = RoomViewCache{w.presence_generation, own, connected, room_views(w, own)};
    }
    return *cache;
}

// Whether the published snapshot equals `roomless` in every field but the rooms.
bool same_apart_from_rooms(StateSnapshot& published, const StateSnapshot& roomless) {
    auto rooms = std::exchange(published.rooms, {});
    const bool same = published == roomless;
    published.rooms = std::move(rooms);
    return same;
}

}  // namespace

StateSnapshot build_snapshot(const SessionWorker& w) {
    const auto own = own_identity(w);
    StateSnapshot s = snapshot_apart_from_rooms(w, own);
    s.rooms = room_views(w, own);
    return s;
}

void publish_if_changed(SessionWorker& w) {
    const auto own = own_identity(w);
    RoomViewCache& views = current_room_views(w, own);
    StateSnapshot snapshot = snapshot_apart_from_rooms(w, own);
    // Views that are not fresh are those of the published snapshot.
    if (w.last_published && !views.fresh && same_apart_from_rooms(*w.last_published, snapshot)) return;
    snapshot.rooms = views.views;
    views.fresh = false;
    if (w.last_published && *w.last_published == snapshot) return;
    w.on_state.on_session_state(snapshot);
    w.last_published = std::move(snapshot);
}

}  // namespace zarvi::app
