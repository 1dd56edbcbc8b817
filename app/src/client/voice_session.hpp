#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "zarvi/control/control_client.hpp"
#include "zarvi/voice/engine.hpp"
#include "zarvi/voice/voice_gate.hpp"

namespace zarvi::app {

// When a stream of the engine was opened, and whether the device check
// opened it because the stream before it on the same device had failed.
struct StreamHistory {
    std::chrono::steady_clock::time_point opened = std::chrono::steady_clock::now();
    bool reopened_after_failure = false;
};

// The worker's record of the voice session: the running engine, the joined
// "voice:{room_id}" topic, the mute flags shared with the engine's gate, the
// room and the voice session id the server gave.
struct VoiceSession {
    voice::EngineHandle engine;
    control::ChannelHandle voice_channel;
    std::shared_ptr<voice::VoiceFlags> flags;
    std::uint64_t room_id = 0;
    std::uint32_t session_id = 0;
    // Of the engine's current capture and playback streams.
    StreamHistory capture_history;
    StreamHistory playback_history;

    VoiceSession(voice::EngineHandle engine, control::ChannelHandle voice_channel,
                 std::shared_ptr<voice::VoiceFlags> flags, std::uint64_t room_id, std::uint32_t session_id)
        : engine(std::move(engine)),
          voice_channel(std::move(voice_channel)),
          flags(std::move(flags)),
          room_id(room_id),
          session_id(session_id) {}
    VoiceSession(VoiceSession&&) noexcept = default;
    VoiceSession& operator=(VoiceSession&&) = delete;

    // Members would go in reverse order; leaving voice needs this one: the
    // engine stops (sending its end marker while the link is still up)
    // before the topic is left, and the flags go last.
    ~VoiceSession() {
        { const auto stopping = std::move(engine); }
        { const auto leaving = std::move(voice_channel); }
        flags.reset();
    }
};

}  // namespace zarvi::app
