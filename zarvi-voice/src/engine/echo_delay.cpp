#include "engine/echo_delay.hpp"

#include <algorithm>

#include "engine/worker_state.hpp"

namespace zarvi::voice {
namespace {

// A margin for the audio service's own processing.
constexpr std::uint32_t kServiceMarginMs = 10;

constexpr std::uint32_t kMicrosecondsPerMs = 1000;

// The device buffers are the whole latency only where no sound server sits
// between the program and the device; a server adds its own buffering, and
// what it reports covers both.
std::uint32_t stream_ms(std::optional<std::uint32_t> latency_us, std::optional<std::uint32_t> frames,
                        std::uint32_t rate, std::uint32_t device_buffer_ms) {
    if (latency_us) return *latency_us / kMicrosecondsPerMs;
    if (!frames || rate == 0) return device_buffer_ms;
    return *frames * kMsPerSecond / rate;
}

template <class Handle>
std::optional<std::uint32_t> reported_latency_us(const Handle& handle) {
    if (!handle.stream) return std::nullopt;
    return handle.stream->reported_latency_us();
}

}  // namespace

std::int32_t echo_delay_hint(const EchoDelayInputs& in) {
    const std::uint32_t capture_ms =
        stream_ms(in.capture_latency_us, in.capture_buffer_frames, in.capture_rate, in.device_buffer_ms);
    const std::uint32_t playback_ms =
        stream_ms(in.playback_latency_us, in.playback_buffer_frames, in.playback_rate, in.device_buffer_ms);
    const auto converter_ms = std::uint32_t(in.converter_delay_frames * kMsPerSecond / kEngineRate);
    // Signed 32-bit addition with wrapping, done on the unsigned values.
    const std::uint32_t sum = in.playback_target_ms + capture_ms + playback_ms + converter_ms + kServiceMarginMs;
    return std::clamp(static_cast<std::int32_t>(sum), 0, kMaxEchoDelayHintMs);
}

std::int32_t echo_delay_hint(const WorkerState& state) {
    return echo_delay_hint(EchoDelayInputs{
        .capture_buffer_frames = state.capture.buffer_frames,
        .capture_rate = state.capture.sample_rate,
        .playback_buffer_frames = state.playback.buffer_frames,
        .playback_rate = state.playback.sample_rate,
        .capture_latency_us = reported_latency_us(state.capture),
        .playback_latency_us = reported_latency_us(state.playback),
        .device_buffer_ms = state.device_buffer_ms,
        .converter_delay_frames =
            std::uint64_t(output_delay(state.capture_resampler)) + output_delay(state.playback_resampler),
        .playback_target_ms = state.playback_target_ms,
    });
}

void refresh_echo_delay_hint(WorkerState& state) {
    if (state.processor) state.processor->set_echo_delay_hint(echo_delay_hint(state));
}

}  // namespace zarvi::voice
