#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "lib/control_shared.hpp"
#include "websocket/websocket.hpp"
#include "zarvi/base/thread.hpp"

namespace zarvi::control {

// The reason recorded when the server has been silent for `silence_timeout`.
std::string silence_reason(std::chrono::milliseconds silence_timeout);

// Starts "control-ws", the only user of the connection's socket.
base::Thread start_control_thread(WebSocket socket, base::Receiver<std::string> outgoing,
                                  std::shared_ptr<ControlShared> shared, const ControlTiming& timing);

// Writes queued frames and heartbeats, watches for silence, reads and routes
// one message per turn, until the connection fails or the client shuts it down.
void control_io_loop(WebSocket& socket, base::Receiver<std::string>& outgoing, ControlShared& shared,
                     const ControlTiming& timing);

}  // namespace zarvi::control
