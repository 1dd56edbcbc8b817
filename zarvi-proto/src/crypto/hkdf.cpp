/*
 * Builds HKDF with SHA-256 from OpenSSL's one-shot HMAC. Extract hashes the input key under the
 * salt. expand_first_block produces only the first output block, which is exactly one 32-byte key,
 * so no counter loop is needed. Any HMAC failure is fatal.
 */
#include "hkdf.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <vector>

#include "zarvi/base/fatal.hpp"

namespace zarvi::proto::hkdf {
namespace {

constexpr std::size_t kHashSize = 32;

std::array<std::uint8_t, kHashSize> hmac_sha256(std::span<const std::uint8_t> key,
                                                std::span<const std::uint8_t> message) {
    std::array<std::uint8_t, kHashSize> out;
    unsigned int length = 0;
    if (HMAC(EVP_sha256(), key.data(), int(key.size()), message.data(), message.size(), out.data(), &length) ==
            nullptr ||
        length != kHashSize)
        base::fatal("HMAC-SHA-256 failed");
    return out;
}

}  // namespace

Prk extract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> input_key) {
    static constexpr std::uint8_t kZeroSalt[kHashSize] = {};
    return hmac_sha256(salt.empty() ? std::span<const std::uint8_t>(kZeroSalt) : salt, input_key);
}

std::array<std::uint8_t, 32> expand_first_block(const Prk& prk, std::span<const std::uint8_t> info) {
    // The info is copied because HMAC takes one contiguous message, and the block index byte 0x01
    // must follow it directly.
    std::vector<std::uint8_t> message(info.begin(), info.end());
    message.push_back(0x01);
    return hmac_sha256(prk, message);
}

}  // namespace zarvi::proto::hkdf
