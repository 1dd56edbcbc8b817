#pragma once

#include <algorithm>
#include <vector>

#include "crypto/aead.hpp"

namespace zarvi::proto::testing {

// Seals arbitrary plain bytes (header and body) the way the sealer does, so
// that tests can authenticate datagrams the writer would never produce.
inline std::vector<std::uint8_t> seal_raw(std::vector<std::uint8_t> plain, const VoiceKey& key) {
    aead::Nonce nonce{};
    std::copy_n(plain.begin() + 6, 8, nonce.begin() + 4);
    std::span<std::uint8_t> all(plain);
    const auto tag = aead::seal_in_place(key, nonce, all.first(14), all.subspan(14));
    plain.insert(plain.end(), tag.begin(), tag.end());
    return plain;
}

}  // namespace zarvi::proto::testing
