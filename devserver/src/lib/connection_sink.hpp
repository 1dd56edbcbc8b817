#pragma once

#include <cstdint>
#include <string>

namespace zarvi::devserver {

using ConnectionId = std::uint64_t;

enum class CloseKind {
    CloseFrame,  // a WebSocket Close frame after the queued frames
    Cut,         // the TCP connection closed at once, no Close frame
};

// The hub's way to one control socket. Both calls may come from any thread;
// they only queue work for the socket's own I/O thread.
class ConnectionSink {
public:
    virtual ~ConnectionSink() = default;
    virtual void send_text(std::string text) = 0;
    virtual void close(CloseKind kind) = 0;
};

}  // namespace zarvi::devserver
