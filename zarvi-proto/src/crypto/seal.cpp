/*
 * Wraps plain packets with ChaCha20-Poly1305. The 14-byte header is the additional data, stays
 * readable, and supplies the nonce, while only the body is encrypted. Sealing encodes and then
 * encrypts in the same buffer, appending the tag. Unsealing checks the header fields, verifies and
 * decrypts in place, then parses the decrypted bytes without the tag.
 */
#include "zarvi/proto/seal.hpp"

#include <algorithm>

#include "aead.hpp"
#include "zarvi/base/fatal.hpp"

namespace zarvi::proto {
namespace {

// RFC 8439's limit on one message's plaintext: 2^38 - 64 bytes.
constexpr std::uint64_t kAeadMaxBody = (std::uint64_t(1) << 38) - 64;

// The nonce is four zero bytes, then the counter exactly as the header carries it.
aead::Nonce nonce_from_header(std::span<const std::uint8_t> header) {
    aead::Nonce nonce{};
    // Header bytes 6 to 13 are the big-endian counter. For example, counter 1 gives a nonce of
    // eleven zero bytes and then 0x01.
    std::copy_n(header.begin() + 6, 8, nonce.begin() + 4);
    return nonce;
}

}  // namespace

void seal_packet(std::uint32_t session_id, std::uint64_t counter, const PacketBody& body, const VoiceKey& key,
                 std::vector<std::uint8_t>& out) {
    encode_packet({.seal = kSealSealed, .session_id = session_id, .counter = counter}, body, out);
    std::span<std::uint8_t> datagram(out);
    if (datagram.size() - kHeaderSize >= kAeadMaxBody) base::fatal("voice packets are far below the AEAD length limit");
    const auto header = datagram.first(kHeaderSize);
    const auto text = datagram.subspan(kHeaderSize);
    const aead::Nonce nonce = nonce_from_header(header);
    const aead::Tag tag = aead::seal_in_place(key, nonce, header, text);
    out.insert(out.end(), tag.begin(), tag.end());
}

std::expected<VoicePacket, PacketError> unseal_packet(std::span<std::uint8_t> datagram, const VoiceKey& key) {
    if (datagram.size() < kHeaderSize) return std::unexpected(PacketError::TooShort);
    if (datagram[0] != kSealSealed) return std::unexpected(PacketError::BadVersion);
    if (datagram[1] >= kKindCount) return std::unexpected(PacketError::UnknownKind);
    // The tag length is checked only after the kind, so a short datagram with a bad kind reports
    // UnknownKind.
    if (datagram.size() < kHeaderSize + kTagSize) return std::unexpected(PacketError::TooShort);
    const auto header = datagram.first(kHeaderSize);
    const auto text = datagram.subspan(kHeaderSize, datagram.size() - kHeaderSize - kTagSize);
    const auto received_tag = datagram.last(kTagSize);
    const aead::Nonce nonce = nonce_from_header(header);
    if (!aead::open_in_place(key, nonce, header, text, received_tag)) return std::unexpected(PacketError::AuthFailed);
    // Parsing can still refuse an authenticated body whose length does not fit its kind.
    return parse_packet(datagram.first(datagram.size() - kTagSize));
}

}  // namespace zarvi::proto
