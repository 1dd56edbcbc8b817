/*
 * Turns one received datagram into a packet body, or nothing. Datagrams that are oversized for the
 * buffer, shorter than a header, from another session or replayed are all dropped the same way.
 */
#include "net/open_packet.hpp"

#include "zarvi/proto/seal.hpp"

namespace zarvi::voice {

std::optional<proto::PacketBody> open_packet(VoiceLink& link, std::span<std::uint8_t> buffer, std::size_t received) {
    if (received > buffer.size()) return std::nullopt;
    const auto datagram = buffer.first(received);
    if (datagram.size() < proto::kHeaderSize) return std::nullopt;

    // A plain link takes only datagrams whose first byte marks them plain. A sealed link does no
    // such check here.
    if (!link.sealed && datagram[0] != proto::kSealPlain) return std::nullopt;
    const auto packet = link.sealed ? proto::unseal_packet(datagram, link.receive_key) : proto::parse_packet(datagram);
    if (!packet || packet->header.session_id != link.session_id) return std::nullopt;

    if (link.sealed) {
        std::lock_guard lock(link.window_mutex);
        // The window is consulted only after unsealing and the session check succeed, so a refused
        // datagram never moves it.
        if (!link.window.accept(packet->header.counter)) return std::nullopt;
    }
    return packet->body;
}

}  // namespace zarvi::voice
