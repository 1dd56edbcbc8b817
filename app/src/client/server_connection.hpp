#pragma once

#include <string>
#include <vector>

#include "zarvi/app/presence.hpp"
#include "zarvi/app/rooms.hpp"
#include "zarvi/base/error.hpp"
#include "zarvi/control/control_client.hpp"

namespace zarvi::app {

// The live control connection of a session with its "server" topic.
struct ServerConnection {
    // Members are released in reverse order: the topic is left (its leave
    // queued) before the client shuts down and writes what is queued.
    control::ControlClient client;
    control::ChannelHandle server_channel;
};

// What a successful connection attempt brings.
struct ConnectedServer {
    ServerConnection connection;
    std::vector<Room> rooms;
    PresenceTable presence;
};

// Connects, joins "server" and reads the room list from its join reply.
base::Result<ConnectedServer> connect_attempt(const std::string& server);

}  // namespace zarvi::app
