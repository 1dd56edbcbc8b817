#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "zarvi/base/channel.hpp"
#include "zarvi/proto/packet.hpp"
#include "zarvi/voice/voice_link.hpp"
#include "zarvi/voice/voice_transport.hpp"

namespace zarvi::voice {

// Seals (or, on a plain link, writes) one packet with the link's next counter.
void write_datagram(VoiceLink& link, const proto::PacketBody& body, std::vector<std::uint8_t>& out);

// Handles one received datagram: pongs refresh the round-trip time, relayed
// audio is copied out and queued. False once the engine's end is gone.
bool handle_datagram(VoiceLink& link, std::span<std::uint8_t> buffer, std::size_t received,
                     const base::Sender<ReceivedAudio>& audio);

// The body of "voice-udp-rx": reads until the link closes or the engine's
// receiving end is gone.
void voice_receive_loop(base::Sender<ReceivedAudio> audio, std::shared_ptr<VoiceLink> link);

// The body of "voice-udp-ping": a ping every 5 s until the link closes.
void keepalive_loop(std::shared_ptr<VoiceLink> link);

}  // namespace zarvi::voice
