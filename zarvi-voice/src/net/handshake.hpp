#pragma once

#include <chrono>

#include "zarvi/base/error.hpp"
#include "zarvi/voice/udp_socket.hpp"
#include "zarvi/voice/voice_link.hpp"

namespace zarvi::voice {

// The socket's read time-out during the handshake; how long one try lasts,
// and for how long tries may start.
inline constexpr auto kHandshakeReadTimeout = std::chrono::milliseconds(250);
inline constexpr auto kHandshakeTryLength = std::chrono::milliseconds(250);
inline constexpr int kHandshakeLimitSeconds = 3;

// Sends a hello and a ping per try and reads for the rest of the try; any
// pong the link accepts ends it and gives the first round-trip time. A read
// that fails ends its try only when the try's time is up. The link's socket
// is connected to `relay` and reads with a 250 ms time-out.
base::Result<void> run_handshake(VoiceLink& link, const SocketAddress& relay);

}  // namespace zarvi::voice
