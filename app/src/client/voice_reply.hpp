#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zarvi/base/error.hpp"
#include "zarvi/proto/keys.hpp"
#include "zarvi/shell/json.hpp"

namespace zarvi::app {

// What a voice join reply gives. The secret is kept only until the link is set up.
struct VoiceJoinReply {
    std::uint32_t session_id = 0;
    proto::SessionSecret secret{};
    std::uint16_t udp_port = 0;
    std::uint32_t bitrate_kbps = 0;
};

// Reads "session_id", "secret_hex", "udp_port" and "bitrate_kbps" in this
// order; the first unusable one gives its error. A bitrate that is missing
// or not a 32-bit unsigned integer gives 64; one the codec cannot take (0,
// or beyond its 32-bit rate in bits per second) is the server's fault.
base::Result<VoiceJoinReply> read_voice_join_reply(const shell::Json& response);

// The engine's bitrate in bits per second, saturated at the largest 32-bit
// value so that an absurd rate from the server cannot wrap to a tiny one.
std::uint32_t bitrate_bps(std::uint32_t bitrate_kbps);

// The host part of the server address as the user typed it: scheme, path,
// query and port dropped; a bracketed IPv6 host keeps its brackets.
base::Result<std::string> relay_host(std::string_view server);

// "{server} has no host".
base::Error no_host_error(std::string_view server);

// The host and the relay's UDP port, "host:port".
base::Result<std::string> relay_address(std::string_view server, std::uint16_t udp_port);

}  // namespace zarvi::app
