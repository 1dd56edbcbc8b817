#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "test_pki.hpp"

namespace zarvi::control::testing {

using namespace std::chrono_literals;

// What the server saw of the client.
struct ServerEvent {
    enum class Kind {
        Text,   // a text message, in `text`
        Close,  // a Close frame; `text` holds its status code, "0" for none
        Ended,  // the connection ended without a Close frame, or its handshake failed
    };
    Kind kind;
    std::string text;
};

// The WebSocket upgrade request as received.
struct UpgradeRecord {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    // The TLS server name the client sent, if any.
    std::optional<std::string> server_name;
};

// A server on a random loopback port, run by its own thread: a WebSocket
// server (plain or TLS) that tests script, or a peer that answers the
// upgrade in some other way.
class TestServer {
public:
    enum class Mode {
        WebSocket,
        HttpAnswer,  // reads the request, writes `http_answer`, waits for the client to close
        Hangup,      // reads the request and closes the connection
        Silent,      // accepts and never answers
        // Completes the upgrade, sends a Close frame and from then on only
        // reads: a Close frame the client sends back is told as such, and
        // the server never ends the connection itself.
        CloseAndHold,
    };

    struct Options {
        Mode mode = Mode::WebSocket;
        std::string http_answer;
        std::optional<ServerCredentials> tls;
        bool ipv6 = false;
        // The texts to send in answer to each text received.
        std::function<std::vector<std::string>(const std::string&)> responder;
    };

    explicit TestServer(Options options);
    ~TestServer();

    std::uint16_t port() const;

    // The next event of the current connection; nothing within `limit`.
    std::optional<ServerEvent> next_event(std::chrono::milliseconds limit = 5s);
    // The next text message, failing the test when something else comes.
    std::string next_text(std::chrono::milliseconds limit = 5s);

    // Sent on the current connection, in order.
    void send_text(std::string text);
    void send_ping();
    void send_close();

    // The upgrade request of the latest connection.
    UpgradeRecord upgrade() const;
    // Pongs received on any connection so far.
    int pongs() const;

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace zarvi::control::testing
