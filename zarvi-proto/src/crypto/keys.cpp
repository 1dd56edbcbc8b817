#include "zarvi/proto/keys.hpp"

#include <openssl/crypto.h>

#include "hkdf.hpp"

namespace zarvi::proto {

VoiceKey derive_voice_key(const SessionSecret& secret, KeyDirection direction) {
    const std::size_t label_start = direction == KeyDirection::ClientToServer ? 0 : kKeyInfoLabelSize;
    const auto* labels = reinterpret_cast<const std::uint8_t*>(kKeyInfoLabels.data());
    hkdf::Prk prk = hkdf::extract({}, secret);
    const VoiceKey key = hkdf::expand_first_block(prk, {labels + label_start, kKeyInfoLabelSize});
    // The pseudorandom key gives every key of the secret: it goes at once.
    wipe_key_material(prk);
    return key;
}

void wipe_key_material(std::span<std::uint8_t> bytes) { OPENSSL_cleanse(bytes.data(), bytes.size()); }

}  // namespace zarvi::proto
