/*
 * Wraps Server::start for tests, ending the process through base::fatal when the start or an admin
 * command fails. The ports are read once, just after start, so they hold whatever the server
 * reports for the ports it was given as 0.
 */
#include "zarvi/devserver/testing/test_server.hpp"

#include "zarvi/base/fatal.hpp"

namespace zarvi::devserver::testing {

Config TestServer::free_ports() {
    Config config;
    // Zero on each port asks the server to pick a free one, as its usage text describes.
    config.control_port = 0;
    config.udp_port = 0;
    config.admin_port = 0;
    return config;
}

TestServer::TestServer(Config config) {
    auto server = Server::start(std::move(config));
    if (!server) base::fatal("test devserver: " + server.error().to_string());
    server_ = std::move(*server);
    ports_ = server_->ports();
}

std::string TestServer::admin(std::string_view command) {
    auto answer = server_->admin(command);
    if (!answer) base::fatal("test devserver admin: " + answer.error().to_string());
    return *answer;
}

}  // namespace zarvi::devserver::testing
