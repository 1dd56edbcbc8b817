#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace zarvi::proto::hkdf {

using Prk = std::array<std::uint8_t, 32>;

// HKDF-Extract with SHA-256; an empty salt stands for 32 zero bytes.
Prk extract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> input_key);

// The first 32 bytes of HKDF-Expand with SHA-256: HMAC(PRK, info || 0x01).
std::array<std::uint8_t, 32> expand_first_block(const Prk& prk, std::span<const std::uint8_t> info);

}  // namespace zarvi::proto::hkdf
