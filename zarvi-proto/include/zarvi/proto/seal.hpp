#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "zarvi/proto/keys.hpp"
#include "zarvi/proto/packet.hpp"

namespace zarvi::proto {

inline constexpr std::uint8_t kSealPlain = 0;
inline constexpr std::uint8_t kSealSealed = 1;

// Replaces the buffer's content with the sealed datagram: the header in
// clear, the body encrypted in place and the 16-byte tag appended.
void seal_packet(std::uint32_t session_id, std::uint64_t counter, const PacketBody& body, const VoiceKey& key,
                 std::vector<std::uint8_t>& out);

// Checks the seal byte and kind, verifies the tag in constant time, and only
// then decrypts the body in place and parses it. The payload of the result
// refers into `datagram`. A datagram refused before its tag verifies is left
// as it came.
std::expected<VoicePacket, PacketError> unseal_packet(std::span<std::uint8_t> datagram, const VoiceKey& key);

}  // namespace zarvi::proto
