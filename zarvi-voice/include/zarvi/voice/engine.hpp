#pragma once

// The voice engine: one thread, "voice-worker", that captures, processes,
// encodes and sends the user's speech and receives, buffers, decodes, mixes
// and plays everyone else's. The session talks to it only through the
// handle: commands, the fields kept in the handle, the shared statistics and
// the stop flag that destroying the handle sets.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "zarvi/base/channel.hpp"
#include "zarvi/base/error.hpp"
#include "zarvi/base/thread.hpp"
#include "zarvi/voice/audio_layer.hpp"
#include "zarvi/voice/device_streams.hpp"
#include "zarvi/voice/engine_stats.hpp"
#include "zarvi/voice/processing.hpp"
#include "zarvi/voice/voice_gate.hpp"
#include "zarvi/voice/voice_transport.hpp"

namespace zarvi::voice {

struct EngineConfig {
    // None: the system's default device of that direction.
    std::optional<std::string> input_name;
    std::optional<std::string> output_name;
    std::uint32_t bitrate = 64000;  // bits per second
    std::uint32_t packet_loss_percent = 5;
    bool inband_fec = true;
    std::uint32_t device_buffer_ms = 10;
    std::uint16_t jitter_min_frames = 1;
    std::uint16_t jitter_max_frames = 4;
    // Fill level of the playback ring below which another frame is mixed.
    std::uint32_t playback_target_ms = 15;
    // None: no processing chain.
    std::optional<Processing> processing;
};

struct ReplaceCapture {
    CaptureStreamHandle stream;
};
struct ReplacePlayback {
    PlaybackStreamHandle stream;
};
struct UpdateProcessing {
    Processing processing;
};
// Taken by the engine at the start of each pass.
using EngineCommand = std::variant<ReplaceCapture, ReplacePlayback, UpdateProcessing>;

// Owned by the session's voice session; destroying it sets the stop flag and
// waits for the engine thread. The per-direction fields belong to the
// session alone: the device switch replaces them when it hands the engine a
// new stream.
struct EngineHandle {
    EngineHandle() = default;
    EngineHandle(EngineHandle&&) noexcept = default;
    EngineHandle& operator=(EngineHandle&&) noexcept;
    ~EngineHandle();

    // Sending fails only once the engine thread has ended.
    base::Sender<EngineCommand> commands;
    std::string input_name;
    // The fixed buffer the device accepted; absent with its default size.
    std::optional<std::uint32_t> capture_buffer_frames;
    std::uint32_t capture_rate = 0;
    std::string output_name;
    std::optional<std::uint32_t> playback_buffer_frames;
    std::uint32_t playback_rate = 0;
    std::shared_ptr<std::atomic<bool>> stop_flag;
    SharedFlag capture_failed;
    SharedFlag playback_failed;
    std::shared_ptr<EngineStats> stats;
    base::Thread worker;
    // Replacement streams are opened with the same buffer duration.
    std::uint32_t device_buffer_ms = 0;
};

// Opens both devices (up to three attempts each), builds the encoder, the
// converters and the processing chain, and starts "voice-worker". Blocks
// the caller while the devices open. The transport and the gate are
// consumed: on failure they are destroyed before the error is returned,
// which closes the UDP link.
base::Result<EngineHandle> start_voice_engine(AudioHost& host, EngineConfig config,
                                              std::unique_ptr<VoiceTransport> transport,
                                              std::optional<VoiceGate> gate);

}  // namespace zarvi::voice
