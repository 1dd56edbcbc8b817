#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zarvi/base/error.hpp"

namespace zarvi::voice {

// One encoded frame handed to the network; nothing of it is kept.
struct OutgoingAudio {
    std::span<const std::uint8_t> payload;  // empty for an end marker
    std::uint32_t timestamp = 0;
    std::uint16_t seq = 0;
    bool end = false;
    bool second_flag = false;
};

// One relayed frame of another speaker; it owns its payload.
struct ReceivedAudio {
    std::vector<std::uint8_t> payload;
    std::chrono::steady_clock::time_point arrival;
    std::uint32_t source = 0;
    std::uint32_t timestamp = 0;
    bool end = false;
    bool second_flag = false;
    std::uint16_t seq = 0;
};

// The engine's view of the network.
class VoiceTransport {
public:
    virtual ~VoiceTransport() = default;
    virtual base::Result<void> send_packet(const OutgoingAudio& audio) = 0;
    // Appends everything queued, in order, without waiting.
    virtual void drain_received(std::vector<ReceivedAudio>& out) = 0;
    virtual std::optional<std::chrono::microseconds> last_rtt() const = 0;
};

}  // namespace zarvi::voice
