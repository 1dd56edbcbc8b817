#include "zarvi/proto/keys.hpp"

#include "hkdf.hpp"

namespace zarvi::proto {

VoiceKey derive_voice_key(const SessionSecret& secret, KeyDirection direction) {
    const std::size_t label_start = direction == KeyDirection::ClientToServer ? 0 : kKeyInfoLabelSize;
    const auto* labels = reinterpret_cast<const std::uint8_t*>(kKeyInfoLabels.data());
    const hkdf::Prk prk = hkdf::extract({}, secret);
    return hkdf::expand_first_block(prk, {labels + label_start, kKeyInfoLabelSize});
}

}  // namespace zarvi::proto
