/*
 * Holds the control side's state behind one mutex: connections with their joined topics, voice
 * sessions and the fault switches. Transport callbacks, `tick` and the admin calls each take the
 * lock, and the private helpers assume it is held. Frames are dispatched by topic and event:
 * "phoenix" heartbeats, joins of "server" or "voice:<id>", leaves and set_state. Each change to a
 * voice session is broadcast as "voice_diff" to every connection joined to "server". Leaving a
 * voice topic, or the socket closing, ends its session.
 */
#include "hub.hpp"

#include <charconv>

#include "zarvi/base/random.hpp"

namespace zarvi::devserver {
namespace {

using nlohmann::json;

constexpr std::string_view kServerTopic = "server";
constexpr std::string_view kVoicePrefix = "voice:";

// Lowercase, two digits per byte: {0x0a, 0xff} gives "0aff".
std::string to_hex(std::span<const std::uint8_t> bytes) {
    constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (auto b : bytes) {
        text += kDigits[b >> 4];
        text += kDigits[b & 15];
    }
    return text;
}

// Plain decimal without sign or leading zeros, as clients write room ids.
std::optional<std::uint64_t> parse_room_id(std::string_view digits) {
    // "42" gives 42, "0" gives 0, while "042", "-1", "4a" and a value past the uint64 range all
    // give none.
    if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

json refusal_response(const JoinRefusal& refusal) {
    // A refusal without a reason answers with an empty object.
    if (!refusal.reason) return json::object();
    return json{{"reason", *refusal.reason}};
}

json reason(std::string_view text) { return json{{"reason", text}}; }

}  // namespace

Hub::Hub(std::vector<Room> rooms, std::uint16_t udp_port, std::chrono::milliseconds heartbeat_timeout)
    : rooms_(std::move(rooms)), udp_port_(udp_port), heartbeat_timeout_(heartbeat_timeout) {}

ConnectionId Hub::open_connection(std::shared_ptr<ConnectionSink> sink) {
    std::lock_guard lock(mutex_);
    const ConnectionId id = next_connection_++;
    // `last_received` starts at open, so the heartbeat timeout counts from the connection's start.
    connections_[id] = Connection{.sink = std::move(sink), .last_received = Clock::now()};
    return id;
}

void Hub::on_text(ConnectionId id, std::string_view text) {
    std::lock_guard lock(mutex_);
    const auto found = connections_.find(id);
    // Once a connection is marked closing, nothing it sends is answered or refreshes its timer.
    if (found == connections_.end() || found->second.closing) return;
    found->second.last_received = Clock::now();
    // Malformed frames are dropped and the socket goes on.
    if (const auto frame = parse_frame(text)) handle_frame(id, found->second, *frame);
}

void Hub::on_closed(ConnectionId id) {
    std::lock_guard lock(mutex_);
    const auto found = connections_.find(id);
    if (found == connections_.end()) return;
    // No event frame is sent, since the socket is gone, but each voice session still ends and its
    // leave is broadcast to the others.
    while (!found->second.topics.empty()) {
        end_membership(found->second, found->second.topics.begin()->first, std::nullopt);
    }
    connections_.erase(found);
}

void Hub::handle_frame(ConnectionId id, Connection& connection, const Frame& frame) {
    if (frame.topic == "phoenix") {
        // Any frame already refreshed `last_received`, so unanswered heartbeats never make the
        // server time the client out. Other "phoenix" events get no reply.
        if (frame.event == "heartbeat" && faults_.answer_heartbeats) {
            connection.sink->send_text(encode_reply(frame, true, json::object()));
        }
        return;
    }
    if (frame.event == "phx_join") return join(id, connection, frame);

    const auto membership = connection.topics.find(frame.topic);
    if (membership == connection.topics.end()) {
        connection.sink->send_text(encode_reply(frame, false, reason("unmatched topic")));
        return;
    }
    if (frame.event == "phx_leave") {
        end_membership(connection, frame.topic, std::nullopt);
        connection.sink->send_text(encode_reply(frame, true, json::object()));
        return;
    }
    // set_state counts only on a voice membership; on "server" it falls through to "unknown
    // event".
    if (frame.event == "set_state" && membership->second.voice_session) {
        return set_state(connection, frame, *sessions_.at(*membership->second.voice_session));
    }
    connection.sink->send_text(encode_reply(frame, false, reason("unknown event")));
}

void Hub::join(ConnectionId, Connection& connection, const Frame& frame) {
    // A second join of a topic replaces the first, as a fresh channel would.
    if (connection.topics.contains(frame.topic)) end_membership(connection, frame.topic, std::nullopt);
    if (frame.topic == kServerTopic) return join_server(connection, frame);
    if (frame.topic.starts_with(kVoicePrefix)) return join_voice(connection, frame);
    connection.sink->send_text(encode_reply(frame, false, reason("unmatched topic")));
}

// The reply with rooms goes out before the "voice_state" push, and both go to the same sink, which
// writes them in order.
void Hub::join_server(Connection& connection, const Frame& frame) {
    if (faults_.refuse_server_joins) {
        connection.sink->send_text(encode_reply(frame, false, refusal_response(*faults_.refuse_server_joins)));
        return;
    }
    connection.topics[frame.topic] = Membership{.join_ref = frame.join_ref};
    connection.sink->send_text(encode_reply(frame, true, json{{"rooms", room_list()}}));
    connection.sink->send_text(encode_frame(frame.join_ref, nullptr, frame.topic, "voice_state", voice_state()));
}

void Hub::join_voice(Connection& connection, const Frame& frame) {
    const Room* room = find_room(frame.topic);
    const auto name = frame.payload.is_object() ? frame.payload.find("name") : frame.payload.end();
    std::optional<json> refusal;
    // Checks run in this order, so with room 7 voice-enabled and voice refusal on, a join of
    // "voice:7" with no name gets the fault's response. `name` is only dereferenced once every
    // check has passed.
    if (!room) {
        refusal = reason("no such room");
    } else if (!room->voice_enabled) {
        refusal = reason("this room has no voice");
    } else if (faults_.refuse_voice_joins) {
        refusal = refusal_response(*faults_.refuse_voice_joins);
    } else if (name == frame.payload.end() || !name->is_string()) {
        refusal = reason("a name is required");
    }
    if (refusal) {
        connection.sink->send_text(encode_reply(frame, false, *refusal));
        return;
    }

    // Each join gets a fresh random secret; the client gets it as hex and each direction's key is
    // derived from it.
    proto::SessionSecret secret;
    base::fill_random(secret);
    auto session = std::make_unique<VoiceSession>();
    session->id = next_session_id();
    session->room_id = room->id;
    session->meta = Meta{.phx_ref = next_phx_ref(), .name = name->get<std::string>()};
    session->receive_key = proto::derive_voice_key(secret, proto::KeyDirection::ClientToServer);
    session->send_key = proto::derive_voice_key(secret, proto::KeyDirection::ServerToClient);

    const json response = {{"session_id", session->id},
                           {"secret_hex", to_hex(secret)},
                           {"udp_port", udp_port_},
                           {"bitrate_kbps", faults_.voice_bitrate_kbps.value_or(kBitrateKbps)}};
    connection.topics[frame.topic] = Membership{.join_ref = frame.join_ref, .voice_session = session->id};
    connection.sink->send_text(encode_reply(frame, true, response));
    // The joiner's own reply is queued before the diff, so a joiner that is also on "server" sees
    // its session id first.
    broadcast_diff(session->room_id, std::to_string(session->id), nullptr, &session->meta);
    sessions_[session->id] = std::move(session);
}

// Both keys must be booleans. An invalid payload gets the validation reason even while refusal is
// on, and a valid one gets "set_state refused". An unchanged state is acknowledged without a diff.
void Hub::set_state(Connection& connection, const Frame& frame, VoiceSession& session) {
    const json& payload = frame.payload;
    const bool valid = payload.is_object() && payload.contains("muted") && payload["muted"].is_boolean() &&
                       payload.contains("deafened") && payload["deafened"].is_boolean();
    if (faults_.refuse_set_state || !valid) {
        const auto why = valid ? "set_state refused" : "muted and deafened must be booleans";
        connection.sink->send_text(encode_reply(frame, false, reason(why)));
        return;
    }
    const bool muted = payload["muted"].get<bool>();
    const bool deafened = payload["deafened"].get<bool>();
    if (muted != session.meta.muted || deafened != session.meta.deafened) {
        update_meta(session, [&](Meta& meta) {
            meta.muted = muted;
            meta.deafened = deafened;
        });
    }
    connection.sink->send_text(encode_reply(frame, true, json::object()));
}

// Does nothing when not a member. The optional event frame carries the membership's join_ref as
// both join_ref and ref.
void Hub::end_membership(Connection& connection, const std::string& topic, std::optional<std::string_view> event) {
    const auto found = connection.topics.find(topic);
    if (found == connection.topics.end()) return;
    const Membership membership = std::move(found->second);
    connection.topics.erase(found);
    if (event)
        connection.sink->send_text(
            encode_frame(membership.join_ref, membership.join_ref, topic, *event, json::object()));
    if (!membership.voice_session) return;
    const auto session = sessions_.find(*membership.voice_session);
    if (session == sessions_.end()) return;
    const auto gone = std::move(session->second);
    sessions_.erase(session);
    broadcast_diff(gone->room_id, std::to_string(gone->id), &gone->meta, nullptr);
}

void Hub::update_meta(VoiceSession& session, const std::function<void(Meta&)>& change) {
    // The old meta is copied before the change, and a fresh phx_ref marks the new one, so the
    // leave and join in the diff differ.
    const Meta before = session.meta;
    change(session.meta);
    session.meta.phx_ref = next_phx_ref();
    broadcast_diff(session.room_id, std::to_string(session.id), &before, &session.meta);
}

void Hub::broadcast_diff(std::uint64_t room_id, const std::string& key, const Meta* leave, const Meta* join) {
    // Encoded once and the same text is sent to each connection on "server" that is not closing.
    const std::string text =
        encode_frame(nullptr, nullptr, kServerTopic, "voice_diff", presence_diff(room_id, key, leave, join));
    for (auto& [id, connection] : connections_) {
        if (!connection.closing && connection.topics.contains(std::string(kServerTopic))) {
            connection.sink->send_text(text);
        }
    }
}

// Lists every room, even ones without voice or without sessions; presence keys are session ids as
// strings.
json Hub::voice_state() const {
    json rooms = json::array();
    for (const Room& room : rooms_) {
        json presences = json::object();
        for (const auto& [id, session] : sessions_) {
            if (session->room_id == room.id) presences[std::to_string(id)] = presence_entry(session->meta);
        }
        rooms.push_back(json{{"room_id", room.id}, {"presences", std::move(presences)}});
    }
    return json{{"rooms", std::move(rooms)}};
}

json Hub::room_list() const {
    json rooms = json::array();
    for (const Room& room : rooms_) {
        rooms.push_back(json{{"id", room.id}, {"name", room.name}, {"voice_enabled", room.voice_enabled}});
    }
    return rooms;
}

const Room* Hub::find_room(std::string_view topic) const {
    // Callers pass only topics starting with "voice:", so "voice:12" looks up room 12.
    const auto id = parse_room_id(topic.substr(kVoicePrefix.size()));
    if (!id) return nullptr;
    for (const Room& room : rooms_) {
        if (room.id == *id) return &room;
    }
    return nullptr;
}

// Each call increments the counter, giving "F" followed by a growing number.
std::string Hub::next_phx_ref() { return "F" + std::to_string(++last_phx_ref_); }

std::uint32_t Hub::next_session_id() {
    // Zero and ids still held by a session are skipped.
    do {
        ++last_session_id_;
    } while (last_session_id_ == 0 || sessions_.contains(last_session_id_));
    return last_session_id_;
}

void Hub::tick(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    for (auto& [id, connection] : connections_) {
        // `closing` makes the Close frame go out once; the connection stays in the map until the
        // transport reports `on_closed`.
        if (!connection.closing && now - connection.last_received >= heartbeat_timeout_) {
            connection.closing = true;
            connection.sink->close(CloseKind::CloseFrame);
        }
    }
    for (auto& [id, session] : sessions_) {
        // A speaking session with no audio for `kSpeakingTimeout` since `last_audio` is set to not
        // speaking, which broadcasts a diff.
        if (session->meta.speaking && now - session->last_audio >= kSpeakingTimeout) {
            update_meta(*session, [](Meta& meta) { meta.speaking = false; });
        }
    }
}

void Hub::close_sockets(CloseKind kind) {
    std::lock_guard lock(mutex_);
    // Memberships and sessions stay until each socket's `on_closed` arrives.
    for (auto& [id, connection] : connections_) {
        connection.closing = true;
        connection.sink->close(kind);
    }
}

void Hub::end_topic(std::string_view topic, std::string_view event) {
    std::lock_guard lock(mutex_);
    const std::string name(topic);
    for (auto& [id, connection] : connections_) {
        // Each member gets the event frame and loses the membership; voice sessions end with their
        // leave diffs.
        if (!connection.closing) end_membership(connection, name, event);
    }
}

void Hub::change_faults(const std::function<void(ControlFaults&)>& change) {
    std::lock_guard lock(mutex_);
    // Changes apply to later frames only; memberships already made stay as they are.
    change(faults_);
}

HubStats Hub::stats() {
    std::lock_guard lock(mutex_);
    // Counters are copied and the live connection and session counts are filled in at the time of
    // the call.
    HubStats stats = counters_;
    stats.connections = connections_.size();
    stats.voice_sessions = sessions_.size();
    return stats;
}

std::size_t Hub::connection_count() {
    std::lock_guard lock(mutex_);
    return connections_.size();
}

// Drops everything without `on_closed` handling or diffs, releasing the sinks.
void Hub::forget_connections() {
    std::lock_guard lock(mutex_);
    connections_.clear();
    sessions_.clear();
}

}  // namespace zarvi::devserver
