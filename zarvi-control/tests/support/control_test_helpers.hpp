#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "lib/connect.hpp"
#include "test_server.hpp"
#include "zarvi/control/control_client.hpp"

namespace zarvi::control::testing {

// No heartbeat and no silence limit within a test's life.
inline const ControlTiming kQuietTiming{.heartbeat_interval = 60s, .silence_timeout = 60s};

inline std::string address_of(const TestServer& server) { return "127.0.0.1:" + std::to_string(server.port()); }

inline ControlClient connect_to(const TestServer& server, const ControlTiming& timing = kQuietTiming) {
    auto client = connect_control(address_of(server), timing);
    if (!client) throw std::runtime_error(client.error().to_string());
    return std::move(*client);
}

// The server's reply to a frame the client sent: same join_ref, ref and topic.
inline std::string reply_to(const std::string& request, const std::string& status, const nlohmann::json& response) {
    const auto frame = nlohmann::json::parse(request);
    return nlohmann::json::array(
               {frame[0], frame[1], frame[2], "phx_reply", {{"status", status}, {"response", response}}})
        .dump();
}

inline std::string event_of(const std::string& frame) { return nlohmann::json::parse(frame)[3].get<std::string>(); }

// Waits for the connection to end; false when it is still up after `limit`.
inline bool wait_until_down(const ControlClient& client, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (client.is_connected()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

}  // namespace zarvi::control::testing
