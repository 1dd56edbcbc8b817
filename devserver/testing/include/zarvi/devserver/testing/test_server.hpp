#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "zarvi/devserver/server.hpp"

namespace zarvi::devserver::testing {

// A devserver for one test: every port picked free on loopback, so tests
// run in parallel; stopped when dropped. A failure to start is fatal.
class TestServer {
public:
    // The default rooms and free ports.
    static Config free_ports();

    TestServer() : TestServer(free_ports()) {}
    explicit TestServer(Config config);

    std::uint16_t control_port() const { return ports_.control; }
    std::uint16_t udp_port() const { return ports_.udp; }
    std::uint16_t admin_port() const { return ports_.admin; }
    // The server address as a user types it: "127.0.0.1:PORT".
    std::string address() const { return "127.0.0.1:" + std::to_string(ports_.control); }

    // Runs an admin command; one that fails is fatal, since tests pass only good ones.
    std::string admin(std::string_view command);
    Server& server() { return *server_; }

private:
    std::unique_ptr<Server> server_;
    Ports ports_;
};

}  // namespace zarvi::devserver::testing
