#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "connection_sink.hpp"
#include "control_faults.hpp"
#include "datagram.hpp"
#include "frames.hpp"
#include "presence.hpp"
#include "zarvi/devserver/rooms.hpp"
#include "zarvi/proto/keys.hpp"
#include "zarvi/proto/packet.hpp"
#include "zarvi/voice/replay_window.hpp"

namespace zarvi::devserver {

using Clock = std::chrono::steady_clock;

// A session's "speaking" ends when its audio stops for this long.
inline constexpr std::chrono::milliseconds kSpeakingTimeout{300};
inline constexpr std::uint32_t kBitrateKbps = 64;

struct HubStats {
    std::size_t connections = 0;
    std::size_t voice_sessions = 0;
    std::uint64_t datagrams_received = 0;
    std::uint64_t datagrams_accepted = 0;
};

// Everything the control side and the relay share, behind one mutex: the
// control connections and their joined topics, the voice sessions with their
// presence and link state, and the control fault switches. The control I/O
// thread feeds it frames, the UDP thread datagrams and ticks.
class Hub final : public ConnectionHandler {
public:
    Hub(std::vector<Room> rooms, std::uint16_t udp_port, std::chrono::milliseconds heartbeat_timeout);

    ConnectionId open_connection(std::shared_ptr<ConnectionSink> sink) override;
    void on_text(ConnectionId id, std::string_view text) override;
    void on_closed(ConnectionId id) override;

    // One received datagram (opened in place); datagrams to send go to `out`.
    void on_datagram(std::span<std::uint8_t> datagram, const Address& from, Clock::time_point now,
                     std::vector<Datagram>& out);
    // Heartbeat time-outs and the end of speaking by silence.
    void tick(Clock::time_point now);

    // Admin actions.
    void close_sockets(CloseKind kind);
    void end_topic(std::string_view topic, std::string_view event);
    void change_faults(const std::function<void(ControlFaults&)>& change);
    HubStats stats();
    std::size_t connection_count();
    // Drops every sink; for shutdown, after the control thread has stopped.
    void forget_connections();

private:
    struct Membership {
        nlohmann::json join_ref;
        std::optional<std::uint32_t> voice_session;
    };
    struct Connection {
        std::shared_ptr<ConnectionSink> sink;
        std::map<std::string, Membership> topics;
        Clock::time_point last_received;
        bool closing = false;
    };
    struct VoiceSession {
        std::uint32_t id = 0;
        std::uint64_t room_id = 0;
        Meta meta;
        proto::VoiceKey receive_key{};  // the client's send key
        voice::ReplayWindow window;
        proto::VoiceKey send_key{};  // the client's receive key
        std::uint64_t send_counter = 0;
        std::optional<Address> address;
        Clock::time_point last_audio;
    };

    void handle_frame(ConnectionId id, Connection& connection, const Frame& frame);
    void join(ConnectionId id, Connection& connection, const Frame& frame);
    void join_server(Connection& connection, const Frame& frame);
    void join_voice(Connection& connection, const Frame& frame);
    void set_state(Connection& connection, const Frame& frame, VoiceSession& session);
    // Ends one joined topic: the voice session goes with it, and when `event`
    // is given the socket is told with that event.
    void end_membership(Connection& connection, const std::string& topic, std::optional<std::string_view> event);

    void update_meta(VoiceSession& session, const std::function<void(Meta&)>& change);
    void broadcast_diff(std::uint64_t room_id, const std::string& key, const Meta* leave, const Meta* join);
    nlohmann::json voice_state() const;
    nlohmann::json room_list() const;
    const Room* find_room(std::string_view topic) const;
    std::string next_phx_ref();
    std::uint32_t next_session_id();

    void relay_audio(const VoiceSession& speaker, const proto::AudioBody& audio, std::vector<Datagram>& out);
    void seal_to(VoiceSession& session, const Address& to, const proto::PacketBody& body, std::vector<Datagram>& out);

    std::mutex mutex_;
    const std::vector<Room> rooms_;
    const std::uint16_t udp_port_;
    const std::chrono::milliseconds heartbeat_timeout_;
    ControlFaults faults_;
    std::map<ConnectionId, Connection> connections_;
    std::map<std::uint32_t, std::unique_ptr<VoiceSession>> sessions_;
    ConnectionId next_connection_ = 1;
    std::uint32_t last_session_id_ = 0;
    std::uint64_t last_phx_ref_ = 0;
    HubStats counters_;
};

}  // namespace zarvi::devserver
