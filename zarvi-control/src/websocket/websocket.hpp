#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/wiped.hpp"
#include "zarvi/base/error.hpp"

namespace zarvi::control {

// How the TLS layer checks the server: the host as a DNS name (sent as SNI
// too) or as an IP address, against the system's trust store.
struct TlsPeer {
    bool host_is_ip = false;
    // A further trust anchor (PEM file); only tests set it.
    std::string extra_ca_file;
};

// What the upgrade needs besides the connected socket.
struct HandshakeRequest {
    // The host as error texts name it (an IPv6 literal without brackets).
    std::string host;
    // The "Host" header: the URL's authority without user information.
    std::string host_header;
    // The request target: the URL's path and query.
    std::string target;
    // Present for wss.
    std::optional<TlsPeer> tls;
};

enum class ReadKind {
    Text,     // a text message, in `text`
    Other,    // a binary message, a ping or a pong
    Nothing,  // nothing arrived within the wait
    Closed,   // the server closed the connection
    Failed,   // any other error, described in `text`
};

struct ReadOutcome {
    ReadKind kind;
    WipedText text;
};

// The largest message the server may send: room for the presence of every
// member of a large server (a "voice_state" of 50 000 members, a
// "voice_diff" of 80 000 metas). A larger one ends the connection.
inline constexpr std::size_t kMaxMessageBytes = 8 * 1024 * 1024;

// A client WebSocket over TCP or TLS. One read is kept pending at all times
// and never cancelled, so reads can wait in short slices; pings are answered
// while it waits. Used by one thread at a time.
class WebSocket {
public:
    // Takes over a connected TCP socket (closed on failure), runs the TLS
    // handshake for wss and the WebSocket upgrade, 10 s for each.
    static base::Result<WebSocket> handshake(int socket_fd, const HandshakeRequest& request);

    WebSocket(WebSocket&&) noexcept;
    WebSocket& operator=(WebSocket&&) noexcept;
    ~WebSocket();

    // Writes one text message; waits until it is written, at most 10 s.
    // The error is the WebSocket client's description of the failure.
    base::Result<void> write_text(std::string_view text);

    // Writes a Close frame without status code and waits only until it is
    // written, not for the server's answer. Failures are ignored.
    void write_close();

    // The next message, or Nothing when none arrives within `wait`.
    ReadOutcome read(std::chrono::milliseconds wait);

    // The server's Close (or the end of its stream) has been read while a
    // write waited, and `read` has not given it yet. A write that fails then
    // fails because of it.
    bool closed_by_server() const;

    class Impl;

private:
    explicit WebSocket(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace zarvi::control
