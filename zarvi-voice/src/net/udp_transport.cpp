/*
 * Gives the engine its side of a voice link. Outgoing audio is sealed into a reused buffer and
 * sent on the shared socket, and received audio is drained from the channel the receive thread
 * fills. Destroying the transport marks the link closed for the threads.
 */
#include "zarvi/voice/udp_transport.hpp"

#include "link_threads.hpp"

namespace zarvi::voice {
namespace {
// Reserved once, so datagrams up to this size are written without the buffer growing.
constexpr std::size_t kSendBufferSize = 1500;
}

UdpTransport::UdpTransport(base::Receiver<ReceivedAudio> audio, std::shared_ptr<VoiceLink> link)
    : audio_(std::move(audio)), link_(std::move(link)) {
    send_buffer_.reserve(kSendBufferSize);
}

UdpTransport::~UdpTransport() { link_->closed.store(true); }

base::Result<void> UdpTransport::send_packet(const OutgoingAudio& audio) {
    write_datagram(*link_,
                   proto::AudioBody{.seq = audio.seq,
                                    .timestamp = audio.timestamp,
                                    .end = audio.end,
                                    .second_flag = audio.second_flag,
                                    .payload = audio.payload},
                   send_buffer_);
    return link_->socket.send(send_buffer_);
}

void UdpTransport::drain_received(std::vector<ReceivedAudio>& out) {
    while (auto audio = audio_.try_recv()) out.push_back(std::move(*audio));
}

std::optional<std::chrono::microseconds> UdpTransport::last_rtt() const {
    const std::uint64_t rtt = link_->last_rtt_us.load(std::memory_order_relaxed);
    // Zero means no pong has set a round trip yet, since round_trip_since never returns zero.
    if (rtt == 0) return std::nullopt;
    return std::chrono::microseconds(rtt);
}

}  // namespace zarvi::voice
