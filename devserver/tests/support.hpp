/*
 * Shared helpers for the devserver tests: they connect Phoenix clients to a TestServer, join voice
 * channels, and turn the join reply into a VoiceJoin whose session id, secret and UDP port feed
 * open_peer. wait_diff picks one room's voice_diff out of the "server" traffic, and server_stats
 * and wait_received poll the relay's counters through the admin interface. A failure to connect or
 * to open a peer ends the process through base::fatal, whereas a refused voice join only records a
 * test failure.
 */
#pragma once

#include <gtest/gtest.h>

#include <thread>

#include "zarvi/base/fatal.hpp"
#include "zarvi/devserver/testing/phoenix_test_client.hpp"
#include "zarvi/devserver/testing/test_server.hpp"
#include "zarvi/devserver/testing/udp_test_peer.hpp"

namespace zarvi::devserver::testing {

// A test cannot go on without its client, so a failed connect is fatal rather than a recorded
// failure.
inline PhoenixTestClient connect_to(const TestServer& server, WsTestClient::Options options = {}) {
    auto client = PhoenixTestClient::connect(server.control_port(), std::move(options));
    if (!client) base::fatal("connect to the test devserver: " + client.error().to_string());
    return std::move(*client);
}

// key() is the session id written in decimal, the form used as the presence key in diffs and
// state; session 42 gives "42".
struct VoiceJoin {
    std::uint32_t session_id = 0;
    std::string secret_hex;
    std::uint16_t udp_port = 0;
    std::string key() const { return std::to_string(session_id); }
};

// Joins a room's voice and reads the reply; a refused join fails the test.
inline VoiceJoin join_voice(PhoenixTestClient& client, std::uint64_t room, const std::string& name) {
    const auto reply = client.join("voice:" + std::to_string(room), json{{"name", name}});
    // On a missing reply or a status other than "ok", this returns a default VoiceJoin with
    // session id 0 instead of reading response fields that may not exist.
    if (!reply || (*reply)[4]["status"] != "ok") {
        ADD_FAILURE() << "voice join refused: " << (reply ? reply->dump() : "no reply");
        return {};
    }
    const json& response = (*reply)[4]["response"];
    return VoiceJoin{.session_id = response["session_id"].get<std::uint32_t>(),
                     .secret_hex = response["secret_hex"].get<std::string>(),
                     .udp_port = response["udp_port"].get<std::uint16_t>()};
}

inline UdpTestPeer open_peer(const VoiceJoin& join) {
    auto peer = UdpTestPeer::open(join.udp_port, join.session_id, join.secret_hex);
    if (!peer) base::fatal("open a UDP test peer: " + peer.error().to_string());
    return std::move(*peer);
}

// The voice_diff on "server" for one room, skipping diffs of other rooms.
inline std::optional<json> wait_diff(PhoenixTestClient& client, std::uint64_t room) {
    // Frame element 2 is the topic, 3 the event and 4 the payload; diffs whose room_id differs
    // from the one asked for do not match.
    auto frame = client.wait_for(
        [&](const json& f) { return f[2] == "server" && f[3] == "voice_diff" && f[4]["room_id"] == room; });
    if (!frame) return std::nullopt;
    return (*frame)[4];
}

}  // namespace zarvi::devserver::testing

namespace zarvi::devserver::testing {

// The first three characters of the admin reply are dropped and the rest is parsed as JSON; a
// reply that is not JSON after them makes the parse throw.
inline json server_stats(TestServer& server) { return json::parse(server.admin("stats").substr(3)); }

// Waits until the relay has taken `count` datagrams in all.
inline bool wait_received(TestServer& server, std::uint64_t count) {
    // Polls every millisecond until the cumulative datagrams_received reaches count or kTestWait
    // passes; because the count is a running total, RelayTest waits for 3 after its hellos and
    // then for 4 plus the refused ones.
    const auto deadline = std::chrono::steady_clock::now() + kTestWait;
    while (server_stats(server)["datagrams_received"].get<std::uint64_t>() < count) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace zarvi::devserver::testing
