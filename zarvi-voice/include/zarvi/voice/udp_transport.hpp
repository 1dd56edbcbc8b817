#pragma once

#include <memory>
#include <string_view>

#include "zarvi/base/channel.hpp"
#include "zarvi/proto/keys.hpp"
#include "zarvi/voice/voice_link.hpp"
#include "zarvi/voice/voice_transport.hpp"

namespace zarvi::voice {

// The transport over one sealed UDP link. Dropping it closes the link; the
// two link threads then end by themselves.
class UdpTransport final : public VoiceTransport {
public:
    UdpTransport(base::Receiver<ReceivedAudio> audio, std::shared_ptr<VoiceLink> link);
    ~UdpTransport() override;
    UdpTransport(const UdpTransport&) = delete;
    UdpTransport& operator=(const UdpTransport&) = delete;

    base::Result<void> send_packet(const OutgoingAudio& audio) override;
    void drain_received(std::vector<ReceivedAudio>& out) override;
    std::optional<std::chrono::microseconds> last_rtt() const override;

    const std::shared_ptr<VoiceLink>& link() const { return link_; }

private:
    base::Receiver<ReceivedAudio> audio_;
    std::vector<std::uint8_t> send_buffer_;
    std::shared_ptr<VoiceLink> link_;
};

// Resolves the relay ("host:port", IPv6 hosts in brackets), connects a UDP
// socket, derives the keys, proves the relay answers with the hello-and-ping
// handshake and starts "voice-udp-rx" and "voice-udp-ping".
base::Result<std::unique_ptr<UdpTransport>> open_voice_link(std::string_view relay_address, std::uint32_t session_id,
                                                            const proto::SessionSecret& secret);

}  // namespace zarvi::voice
