#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "codec/opus_encoder.hpp"
#include "engine/stream_releaser.hpp"
#include "engine/voice_processor.hpp"
#include "zarvi/base/channel.hpp"
#include "zarvi/voice/device_streams.hpp"
#include "zarvi/voice/engine.hpp"
#include "zarvi/voice/engine_stats.hpp"
#include "resample/resampler.hpp"
#include "jitter/speaker_state.hpp"
#include "zarvi/voice/voice_gate.hpp"
#include "zarvi/voice/voice_transport.hpp"

namespace zarvi::voice {

inline constexpr std::uint32_t kEngineRate = 48000;
inline constexpr std::uint32_t kMsPerSecond = 1000;
// One Opus frame: 20 ms at the engine rate.
inline constexpr std::size_t kFrameSamples = 960;
inline constexpr std::size_t kPacketBufferBytes = 1500;
// Eight frames of converted capture audio before the accumulator grows.
inline constexpr std::size_t kAccumulatorRoom = 7680;
inline constexpr std::size_t kReceivedRoom = 64;
// The capture read chunk and the playback staging room: 100 ms at the device rate.
inline constexpr std::uint32_t kDeviceChunksPerSecond = 10;

using Frame = std::span<float, kFrameSamples>;

// Everything "voice-worker" owns. Members are destroyed in reverse order, so
// the list runs from the last released to the first: when the thread ends,
// the devices stop first (the replaced ones on the releasing thread), then
// the transport closes its link, then the rest goes.
struct WorkerState {
    // The buffers, released last.
    std::vector<std::uint8_t> packet_buffer;
    std::vector<float> capture_read;
    std::vector<float> frame_accumulator;
    std::vector<ReceivedAudio> received;
    std::array<float, kFrameSamples> decode_buffer{};
    std::array<float, kFrameSamples> mix_buffer{};
    std::vector<float> playback_staging;

    SpeakerTable speakers;
    std::optional<VoiceProcessor> processor;
    Resampler capture_resampler;
    Resampler playback_resampler;
    OpusEncoderHandle encoder;
    base::Receiver<EngineCommand> commands;
    std::shared_ptr<std::atomic<bool>> stop_flag;
    std::shared_ptr<EngineStats> stats;
    std::optional<VoiceGate> gate;
    std::unique_ptr<VoiceTransport> transport;
    // Takes the streams the engine stops using.
    std::unique_ptr<StreamReleaser> releaser;
    PlaybackStreamHandle playback;
    CaptureStreamHandle capture;
    // A replacement taken from the queue that waits for a free slot of the
    // releaser; the commands behind it wait with it.
    std::optional<EngineCommand> waiting_command;

    std::uint32_t device_buffer_ms = 0;
    std::uint16_t jitter_min_frames = 0;
    std::uint16_t jitter_max_frames = 0;
    std::uint32_t playback_target_ms = 0;
    std::chrono::steady_clock::time_point last_stats_update;

    // Processed samples since the last input peak publication, and their peak.
    std::uint64_t peak_samples = 0;
    float peak = 0.0f;
    // Position of the next captured frame in 48 kHz samples.
    std::uint32_t timestamp = 0;
    // Sequence number of the next datagram.
    std::uint16_t seq = 0;
    // Audio was sent since the last end marker.
    bool talking = false;
    // Capture overflows the processing chain was told of.
    std::uint64_t capture_overflows_seen = 0;
};

}  // namespace zarvi::voice
