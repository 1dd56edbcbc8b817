#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zarvi/base/error.hpp"

namespace zarvi::devserver::testing {

inline constexpr std::string_view kSocketTarget = "/socket/websocket?vsn=2.0.0";

struct WsMessage {
    enum class Kind {
        Text,
        Binary,
        Close,  // the server sent a Close frame
        Ended,  // the connection ended without one
    };
    Kind kind;
    std::string text;
};

// A tiny WebSocket client for tests: loopback only, plain or TLS (verified
// against the given CA file), text messages, Close frames and pings.
class WsTestClient {
public:
    struct Options {
        std::string target = std::string(kSocketTarget);
        std::optional<std::string> ca_file;  // set: TLS, the certificate must verify for 127.0.0.1
    };

    // Connects to 127.0.0.1:port and upgrades; a refused upgrade fails
    // with the server's status line.
    static base::Result<WsTestClient> connect(std::uint16_t port, Options options);
    static base::Result<WsTestClient> connect(std::uint16_t port) { return connect(port, Options{}); }

    WsTestClient(WsTestClient&& other) noexcept;
    WsTestClient& operator=(WsTestClient&& other) noexcept;
    ~WsTestClient();

    base::Result<void> send_text(std::string_view text);
    base::Result<void> send_close();
    // The next message, or nothing when none is complete within the time.
    std::optional<WsMessage> read(std::chrono::milliseconds timeout);
    // Closes the TCP connection without a Close frame.
    void cut();

private:
    WsTestClient() = default;
    base::Result<void> send_frame(std::uint8_t opcode, std::string_view payload);
    base::Result<void> write_all(std::string_view bytes);
    // Appends what arrives within the time to the inbox; false once the connection has ended.
    bool fill(std::chrono::steady_clock::time_point deadline);
    base::Result<void> handshake(std::uint16_t port, const std::string& target);

    int fd_ = -1;
    SSL_CTX* tls_context_ = nullptr;
    SSL* tls_ = nullptr;
    std::string inbox_;
    std::string fragments_;
    std::uint8_t fragment_opcode_ = 0;
    bool ended_ = false;
};

}  // namespace zarvi::devserver::testing
