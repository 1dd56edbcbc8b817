#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "zarvi/devserver/testing/ws_test_client.hpp"

namespace zarvi::devserver::testing {

using nlohmann::json;

inline constexpr std::chrono::milliseconds kTestWait{2000};

// Phoenix Channels v2 frames over a WsTestClient, written and read as plain
// JSON arrays. Frames read while waiting for another are kept for later waits.
class PhoenixTestClient {
public:
    static base::Result<PhoenixTestClient> connect(std::uint16_t port, WsTestClient::Options options = {});

    // Sends [join_ref, ref, topic, event, payload] with the next ref; gives that ref.
    std::string push(const json& join_ref, const std::string& topic, const std::string& event, const json& payload);
    // Sends raw text as one message.
    void send_raw(const std::string& text);

    // Joins the topic (join_ref = the join's ref) and waits for the reply
    // frame; a topic joined with an "ok" reply remembers its join_ref.
    std::optional<json> join(const std::string& topic, const json& payload = json::object());
    // A request on a joined topic, waiting for its reply frame.
    std::optional<json> request(const std::string& topic, const std::string& event, const json& payload);
    std::optional<json> heartbeat();
    std::string leave(const std::string& topic);

    // The first frame (kept or new) that matches, within the time.
    std::optional<json> wait_for(const std::function<bool(const json&)>& match,
                                 std::chrono::milliseconds timeout = kTestWait);
    std::optional<json> wait_event(const std::string& topic, const std::string& event,
                                   std::chrono::milliseconds timeout = kTestWait);
    std::optional<json> wait_reply(const std::string& ref, std::chrono::milliseconds timeout = kTestWait);
    // Whether the server closes the connection within the time, and how.
    std::optional<WsMessage::Kind> wait_closed(std::chrono::milliseconds timeout = kTestWait);

    std::string join_ref(const std::string& topic) const { return join_refs_.at(topic); }
    WsTestClient& socket() { return socket_; }

private:
    explicit PhoenixTestClient(WsTestClient socket) : socket_(std::move(socket)) {}
    // Reads one message into the kept frames; false when nothing came or the connection ended.
    bool read_one(std::chrono::steady_clock::time_point deadline);

    WsTestClient socket_;
    std::uint64_t next_ref_ = 0;
    std::map<std::string, std::string> join_refs_;
    std::deque<json> kept_;
    std::optional<WsMessage::Kind> ended_;
};

}  // namespace zarvi::devserver::testing
