#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace zarvi::proto {

using SessionSecret = std::array<std::uint8_t, 32>;
using VoiceKey = std::array<std::uint8_t, 32>;

enum class KeyDirection : std::uint8_t {
    ClientToServer = 0,  // seals what the client sends
    ServerToClient = 1,  // opens what the client receives
};

// The HKDF info labels of the two directions, client-to-server first. The
// relay uses the same pair, so its sending key is the client's receive key.
inline constexpr std::size_t kKeyInfoLabelSize = 31;
inline constexpr std::string_view kKeyInfoLabels =
    "zarvi-voice v1 client to server"
    "zarvi-voice v1 server to client";
static_assert(kKeyInfoLabels.size() == 2 * kKeyInfoLabelSize);

// HKDF-SHA-256 without salt, one 32-byte block of output.
VoiceKey derive_voice_key(const SessionSecret& secret, KeyDirection direction);

// Overwrites key material with zeros in a way the optimiser cannot drop as a
// dead store, so that a key does not outlive its holder in freed memory.
void wipe_key_material(std::span<std::uint8_t> bytes);

}  // namespace zarvi::proto
