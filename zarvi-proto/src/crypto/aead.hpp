#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "zarvi/proto/keys.hpp"

namespace zarvi::proto::aead {

using Nonce = std::array<std::uint8_t, 12>;
using Tag = std::array<std::uint8_t, 16>;

// AEAD_CHACHA20_POLY1305: encrypts `text` in place and gives the tag.
Tag seal_in_place(const VoiceKey& key, const Nonce& nonce, std::span<const std::uint8_t> aad,
                  std::span<std::uint8_t> text);

// Verifies the tag in constant time and only then decrypts `text` in place;
// false (and `text` untouched) when the tag does not verify.
bool open_in_place(const VoiceKey& key, const Nonce& nonce, std::span<const std::uint8_t> aad,
                   std::span<std::uint8_t> text, std::span<const std::uint8_t> tag);

// Equality without an early exit on the first differing byte.
bool tags_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace zarvi::proto::aead
