#pragma once

#include <cstdint>
#include <optional>

namespace zarvi::voice {

struct WorkerState;

inline constexpr std::int32_t kMaxEchoDelayHintMs = 500;

// What the echo delay hint is computed from.
struct EchoDelayInputs {
    // The fixed buffers the devices accepted; absent with their default size.
    std::optional<std::uint32_t> capture_buffer_frames;
    std::uint32_t capture_rate = 0;
    std::optional<std::uint32_t> playback_buffer_frames;
    std::uint32_t playback_rate = 0;
    // What the sound server reports for each running stream, in
    // microseconds; where it reports one, it counts in place of the buffer.
    std::optional<std::uint32_t> capture_latency_us;
    std::optional<std::uint32_t> playback_latency_us;
    std::uint32_t device_buffer_ms = 0;
    // The two converters' output delays, in 48 kHz frames.
    std::uint64_t converter_delay_frames = 0;
    std::uint32_t playback_target_ms = 0;
};

// The delay in whole milliseconds from a sound leaving the engine to its
// echo arriving back, clamped to 0..500.
std::int32_t echo_delay_hint(const EchoDelayInputs& inputs);

// The hint for the engine's current streams and converters.
std::int32_t echo_delay_hint(const WorkerState& state);

// Gives the processing chain, if any, the hint for the current streams: at
// start, after each command, and as the sound server's latency reports come.
void refresh_echo_delay_hint(WorkerState& state);

}  // namespace zarvi::voice
