#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zarvi/base/error.hpp"

namespace zarvi::control {

// The control WebSocket's URL for a server address as the user typed it:
// scheme from the address (or ws for this machine, wss otherwise), trailing
// slashes removed, "/socket/websocket?vsn=2.0.0" appended.
base::Result<std::string> socket_url(std::string_view typed_address);

// What connecting needs of a socket URL.
struct SocketTarget {
    bool tls = false;
    // The URL's host without the brackets of an IPv6 literal.
    std::string host;
    std::uint16_t port = 0;
    // The authority without user information.
    std::string host_header;
    // Path and query, percent-encoded where a request line needs it.
    std::string request_target;
};

// Parses a URL made by `socket_url`.
base::Result<SocketTarget> parse_socket_url(std::string_view url);

}  // namespace zarvi::control
