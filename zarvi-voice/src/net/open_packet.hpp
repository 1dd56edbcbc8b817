#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "zarvi/proto/packet.hpp"
#include "zarvi/voice/voice_link.hpp"

namespace zarvi::voice {

// Checks, unseals and replay-filters one received datagram (the first
// `received` bytes of `buffer`). Gives the packet's body, whose payload
// refers into the buffer until the next read, or nothing: refusals are silent
// and leave the link as it was.
std::optional<proto::PacketBody> open_packet(VoiceLink& link, std::span<std::uint8_t> buffer, std::size_t received);

}  // namespace zarvi::voice
