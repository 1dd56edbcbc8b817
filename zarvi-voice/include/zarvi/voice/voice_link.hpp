#pragma once

#include <cstdint>
#include <mutex>

#include "zarvi/proto/keys.hpp"
#include "zarvi/voice/replay_window.hpp"

namespace zarvi::voice {

// The shared record of one UDP voice link.
struct VoiceLink {
    // Guards the window alone; the only mutex of the voice plane.
    std::mutex window_mutex;
    ReplayWindow window;
    // Fixed before any thread reads them.
    std::uint32_t session_id = 0;
    bool sealed = true;
    proto::VoiceKey receive_key{};
};

}  // namespace zarvi::voice
