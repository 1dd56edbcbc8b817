#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace zarvi::devserver {

using ConnectionId = std::uint64_t;

enum class CloseKind {
    CloseFrame,  // a WebSocket Close frame after the queued frames
    Cut,         // the TCP connection closed at once, no Close frame
};

// The way to one control socket. Both calls may come from any thread;
// they only queue work for the socket's own I/O thread.
class ConnectionSink {
public:
    virtual ~ConnectionSink() = default;
    virtual void send_text(std::string text) = 0;
    virtual void close(CloseKind kind) = 0;
};

// What the control transport tells about its sockets, on its I/O thread.
class ConnectionHandler {
public:
    virtual ~ConnectionHandler() = default;
    virtual ConnectionId open_connection(std::shared_ptr<ConnectionSink> sink) = 0;
    virtual void on_text(ConnectionId id, std::string_view text) = 0;
    virtual void on_closed(ConnectionId id) = 0;
};

}  // namespace zarvi::devserver
