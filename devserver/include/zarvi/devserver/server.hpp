#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarvi/base/error.hpp"
#include "zarvi/devserver/rooms.hpp"

namespace zarvi::devserver {

// Phoenix's own default: a socket that sends nothing for a minute is closed.
inline constexpr std::chrono::milliseconds kDefaultHeartbeatTimeout{60'000};

struct TlsFiles {
    std::string certificate_chain;  // PEM
    std::string private_key;        // PEM
};

struct Config {
    // Control and UDP listen on this address; the admin port on loopback only.
    std::string host = "127.0.0.1";
    std::uint16_t control_port = 4000;  // 0 picks a free port, as do the two below
    std::uint16_t udp_port = 0;
    std::uint16_t admin_port = 0;
    std::optional<TlsFiles> tls;  // set: the control socket speaks wss only
    std::vector<Room> rooms = default_rooms();
    std::chrono::milliseconds heartbeat_timeout = kDefaultHeartbeatTimeout;
};

struct Ports {
    std::uint16_t control = 0;
    std::uint16_t udp = 0;
    std::uint16_t admin = 0;
};

// A running devserver: the control WebSocket, the UDP voice relay and the
// admin port, each on its own thread. Dropping it shuts everything down.
class Server {
public:
    static base::Result<std::unique_ptr<Server>> start(Config config);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    Ports ports() const;

    // Runs one admin command line, exactly as the admin port takes it, and
    // gives its answer ("ok", or "ok " and JSON) or its error.
    base::Result<std::string> admin(std::string_view command);

    // Sends every control socket a Close frame, waits briefly for them to
    // end, then stops all threads. Idempotent.
    void stop();

    struct Impl;

private:
    explicit Server(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace zarvi::devserver
