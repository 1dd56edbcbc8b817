// The relay half of the hub: datagrams from clients, opened with the
// sender's session key and replay window, answered or relayed sealed for each receiver.
#include <variant>

#include "hub.hpp"
#include "zarvi/proto/seal.hpp"

namespace zarvi::devserver {
namespace {

// The session id travels in clear at offsets 2 to 5 of the header.
std::uint32_t header_session_id(std::span<const std::uint8_t> datagram) {
    return std::uint32_t(datagram[2]) << 24 | std::uint32_t(datagram[3]) << 16 | std::uint32_t(datagram[4]) << 8 |
           std::uint32_t(datagram[5]);
}

}  // namespace

void Hub::on_datagram(std::span<std::uint8_t> datagram, const Address& from, Clock::time_point now,
                      std::vector<Datagram>& out) {
    std::lock_guard lock(mutex_);
    ++counters_.datagrams_received;
    if (datagram.size() < proto::kHeaderSize || datagram.size() > proto::kMaxDatagramSize) return;
    const auto found = sessions_.find(header_session_id(datagram));
    if (found == sessions_.end()) return;
    VoiceSession& session = *found->second;
    // The header carries the session id that chose the key, and the tag
    // covers the header; only a datagram that opens may move the window.
    const auto packet = proto::unseal_packet(datagram, session.receive_key);
    if (!packet || packet->header.session_id != session.id || !session.window.accept(packet->header.counter)) return;
    ++counters_.datagrams_accepted;
    const proto::PacketBody& body = packet->body;

    if (std::holds_alternative<proto::HelloBody>(body)) {
        session.address = from;
    } else if (const auto* ping = std::get_if<proto::PingBody>(&body)) {
        session.address = from;
        seal_to(session, from, proto::PongBody{.time_us = ping->time_us}, out);
    } else if (const auto* audio = std::get_if<proto::AudioBody>(&body)) {
        relay_audio(session, *audio, out);
        if (audio->end) {
            if (session.meta.speaking) update_meta(session, [](Meta& meta) { meta.speaking = false; });
        } else {
            session.last_audio = now;
            if (!session.meta.speaking) update_meta(session, [](Meta& meta) { meta.speaking = true; });
        }
    }
}

void Hub::relay_audio(const VoiceSession& speaker, const proto::AudioBody& audio, std::vector<Datagram>& out) {
    const proto::RelayedAudioBody relayed{.source = speaker.id, .audio = audio};
    for (auto& [id, receiver] : sessions_) {
        if (id == speaker.id || receiver->room_id != speaker.room_id || !receiver->address) continue;
        seal_to(*receiver, *receiver->address, relayed, out);
    }
}

// Every datagram to a client carries that client's own session id, under
// its own server-to-client key and counter.
void Hub::seal_to(VoiceSession& session, const Address& to, const proto::PacketBody& body, std::vector<Datagram>& out) {
    Datagram& datagram = out.emplace_back();
    datagram.to = to;
    proto::seal_packet(session.id, session.send_counter++, body, session.send_key, datagram.bytes);
}

}  // namespace zarvi::devserver
