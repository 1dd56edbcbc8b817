#pragma once

// The data callbacks that run on the device threads: capture averages each
// interleaved frame into one mono float and pushes it into the capture ring;
// playback pops one mono float per frame and writes it to every channel.
// They allocate nothing, take no lock, make no system call and update their
// counter with at most one atomic add per call.

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "zarvi/base/sample_ring.hpp"
#include "zarvi/voice/shared_atomics.hpp"
#include "trace/latency_trace.hpp"

namespace zarvi::voice::devices {

struct CaptureState {
    base::SampleProducer producer;
    SharedCounter capture_overflows;
    unsigned channels = 0;
    float scale = 0;  // 1 / channels
};

struct PlaybackState {
    base::SampleConsumer consumer;
    SharedCounter playback_underruns;
    unsigned channels = 0;
    // The ring has given a sample. Until then the stream plays silence
    // because the engine has not taken it yet (it is opened and started
    // before it is handed over), which is no underrun.
    bool fed = false;
    // Silence played for a dry ring since it was fed: as many of the samples
    // that come late are dropped, so that every sample plays at its own time
    // and the echo canceller's path stays where it was.
    std::size_t owed = 0;
};

inline constexpr float kTwoToMinus15 = 0x1p-15f;
inline constexpr float kTwoToMinus31 = 0x1p-31f;
inline constexpr float kTwoTo15 = 0x1p15f;
inline constexpr float kTwoTo31 = 0x1p31f;
inline constexpr float kI16Lowest = -32768.0f;
inline constexpr float kI16Highest = 32767.0f;
inline constexpr std::uint16_t kU16Midpoint = 32768;
inline constexpr std::uint16_t kU16SignBit = 0x8000;

// Samples converted per ring operation; bounds the stack a call uses.
inline constexpr std::size_t kChunkFrames = 256;

inline float to_float(float v) { return v; }
inline float to_float(std::int32_t v) { return static_cast<float>(v) * kTwoToMinus31; }
inline float to_float(std::int16_t v) { return static_cast<float>(v) * kTwoToMinus15; }
inline float to_float(std::uint16_t v) {
    return static_cast<float>(static_cast<int>(v) - kU16Midpoint) * kTwoToMinus15;
}

template <class Sample>
Sample from_float(float x);

template <>
inline float from_float<float>(float x) {
    return x;
}

template <>
inline std::int32_t from_float<std::int32_t>(float x) {
    const float scaled = x * kTwoTo31;
    if (std::isnan(scaled)) return 0;
    if (scaled >= kTwoTo31) return std::numeric_limits<std::int32_t>::max();
    if (scaled <= -kTwoTo31) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(scaled);
}

template <>
inline std::int16_t from_float<std::int16_t>(float x) {
    const float scaled = x * kTwoTo15;
    if (std::isnan(scaled)) return 0;
    return static_cast<std::int16_t>(std::clamp(scaled, kI16Lowest, kI16Highest));
}

template <>
inline std::uint16_t from_float<std::uint16_t>(float x) {
    return static_cast<std::uint16_t>(static_cast<std::uint16_t>(from_float<std::int16_t>(x)) ^ kU16SignBit);
}

template <class Sample>
constexpr Sample silence() {
    return 0;
}

template <>
constexpr std::uint16_t silence<std::uint16_t>() {
    return kU16Midpoint;
}

template <class Sample>
void on_capture_data(CaptureState& state, std::span<const Sample> samples) {
    const std::size_t channels = state.channels;
    const std::size_t frames = samples.size() / channels;
    std::array<float, kChunkFrames> mono;
    std::uint64_t dropped = 0;
    for (std::size_t first = 0; first < frames; first += kChunkFrames) {
        const std::size_t count = std::min(kChunkFrames, frames - first);
        const Sample* frame = samples.data() + first * channels;
        for (std::size_t i = 0; i < count; ++i, frame += channels) {
            float sum = 0;
            for (std::size_t c = 0; c < channels; ++c) sum += to_float(frame[c]);
            mono[i] = sum * state.scale;
        }
        dropped += count - state.producer.push(std::span<const float>(mono.data(), count));
    }
    latency::mark(latency::Mark::CaptureCallback, state.producer.ring_id(), frames - dropped);
    if (dropped != 0) state.capture_overflows->fetch_add(dropped, std::memory_order_relaxed);
}

template <class Sample>
void on_playback_data(PlaybackState& state, std::span<Sample> samples) {
    const std::size_t channels = state.channels;
    const std::size_t frames = samples.size() / channels;
    std::array<float, kChunkFrames> mono;
    bool ran_dry = false;
    std::size_t popped = 0;
    Sample* frame = samples.data();
    auto write_frame = [&](Sample value) {
        std::fill_n(frame, channels, value);
        frame += channels;
    };
    for (std::size_t done = 0; done < frames;) {
        while (state.owed > 0) {
            const std::size_t late = state.consumer.pop(std::span<float>(mono.data(), std::min(kChunkFrames, state.owed)));
            if (late == 0) break;
            state.owed -= late;
        }
        const std::size_t wanted = std::min(kChunkFrames, frames - done);
        const std::size_t got = state.consumer.pop(std::span<float>(mono.data(), wanted));
        for (std::size_t i = 0; i < got; ++i) write_frame(from_float<Sample>(mono[i]));
        done += got;
        popped += got;
        if (got > 0) state.fed = true;
        if (got < wanted) {
            // The ring ran dry at this frame: it plays silence and the next
            // frame tries the ring again.
            write_frame(silence<Sample>());
            ++done;
            ran_dry = ran_dry || state.fed;
            // A stall longer than the ring shifts the path after all.
            if (state.fed) state.owed = std::min(state.owed + 1, state.consumer.capacity());
        }
    }
    latency::mark(latency::Mark::PlaybackCallback, state.consumer.ring_id(), popped);
    if (ran_dry) state.playback_underruns->fetch_add(1, std::memory_order_relaxed);
}

}  // namespace zarvi::voice::devices
