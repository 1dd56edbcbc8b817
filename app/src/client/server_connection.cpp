/*
 * Opens a control connection with a fixed heartbeat and silence timeout, joins the "server" topic
 * with an empty object as payload, and reads the room list from the join reply into a
 * ConnectedServer with a fresh presence table.
 */
#include "server_connection.hpp"

#include <chrono>

namespace zarvi::app {
namespace {
constexpr control::ControlTiming kControlTiming{.heartbeat_interval = std::chrono::seconds(10),
                                                .silence_timeout = std::chrono::seconds(20)};
}

base::Result<ConnectedServer> connect_attempt(const std::string& server) {
    auto client = control::connect_control(server, kControlTiming);
    // A failed connect keeps its error and adds the server address as context; a failed join
    // passes its error on unchanged.
    if (!client) return std::unexpected(std::move(client.error()).context("could not connect to " + server));
    auto channel = client->join_topic("server", nlohmann::json::object());
    if (!channel) return std::unexpected(std::move(channel.error()));
    auto rooms = read_room_list(channel->reply());
    return ConnectedServer{
        .connection = {.client = std::move(*client), .server_channel = std::move(*channel)},
        .rooms = std::move(rooms),
        .presence = new_presence_table(),
    };
}

}  // namespace zarvi::app
