#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "connection_sink.hpp"
#include "zarvi/base/error.hpp"
#include "zarvi/devserver/server.hpp"

namespace zarvi::devserver {

// The control WebSocket server (ws, or wss with TLS files) on its own I/O
// thread. All of its Beast code lives in one translation unit.
class ControlTransport {
public:
    static base::Result<std::unique_ptr<ControlTransport>> start(ConnectionHandler& handler, const std::string& host,
                                                                 std::uint16_t port,
                                                                 const std::optional<TlsFiles>& tls);
    ~ControlTransport();

    std::uint16_t port() const;
    // Closes the listening socket and returns once it is closed: connects
    // from then on are refused, while open sockets carry on.
    void stop_accepting();
    // Stops accepting and stops the I/O thread; sockets still open are cut
    // when the transport is destroyed.
    void stop();

    struct Impl;

private:
    explicit ControlTransport(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace zarvi::devserver
