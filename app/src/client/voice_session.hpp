#pragma once

#include <cstdint>

#include "zarvi/control/control_client.hpp"

namespace zarvi::app {

// The worker's record of the voice session: the joined "voice:{room_id}"
// topic, the room and the voice session id the server gave.
struct VoiceSession {
    control::ChannelHandle voice_channel;
    std::uint64_t room_id = 0;
    std::uint32_t session_id = 0;
};

}  // namespace zarvi::app
