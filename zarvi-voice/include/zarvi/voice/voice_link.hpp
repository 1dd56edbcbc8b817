#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "zarvi/proto/keys.hpp"
#include "zarvi/voice/replay_window.hpp"
#include "zarvi/voice/udp_socket.hpp"

namespace zarvi::voice {

// The shared record of one UDP voice link, held by the transport and both
// link threads; the socket closes with the last of them.
struct VoiceLink {
    UdpSocket socket;
    // Guards the window alone; the only mutex of the voice plane.
    std::mutex window_mutex;
    ReplayWindow window;
    // The counter of the next datagram sent; every sender takes one value.
    std::atomic<std::uint64_t> send_counter{0};
    // Microseconds; 0 until measured, at least 1 after.
    std::atomic<std::uint64_t> last_rtt_us{0};
    // Fixed before any thread reads them.
    std::uint32_t session_id = 0;
    bool sealed = true;
    proto::VoiceKey send_key{};
    proto::VoiceKey receive_key{};
    std::atomic<bool> closed{false};

    VoiceLink() = default;
    VoiceLink(const VoiceLink&) = delete;
    VoiceLink& operator=(const VoiceLink&) = delete;
    // The keys go with the link, not later with whatever reuses its memory.
    ~VoiceLink() {
        proto::wipe_key_material(send_key);
        proto::wipe_key_material(receive_key);
    }

    std::uint64_t take_counter() { return send_counter.fetch_add(1); }
};

}  // namespace zarvi::voice
