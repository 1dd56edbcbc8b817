#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "zarvi/base/error.hpp"

namespace zarvi::voice {

// One channel of float samples converted from one fixed rate to another, a
// whole chunk of input at a time.
class RateConverter {
public:
    virtual ~RateConverter() = default;

    // Converts one chunk; writes the frames that are ready to the front of
    // `out` and gives their count.
    virtual base::Result<std::size_t> process(std::span<const float> input, std::span<float> out) = 0;
    // The most frames one call can give.
    virtual std::size_t max_output() const = 0;
    // How far the output lags behind the input, in output frames.
    virtual std::size_t output_delay() const = 0;
};

// The pass band must reach 0.9 of the lower Nyquist frequency: a filter's
// transition may take at most 9 % of that band, leaving 1 % of margin.
inline constexpr double kMaxTransitionShare = 0.09;

inline double lower_nyquist_hz(std::uint32_t input_rate, std::uint32_t output_rate) {
    return double(std::min(input_rate, output_rate)) / 2;
}

// The widest transition the low-pass filter may have, as a fraction of the input rate.
inline double filter_transition(std::uint32_t input_rate, std::uint32_t output_rate) {
    return kMaxTransitionShare * lower_nyquist_hz(input_rate, output_rate) / double(input_rate);
}

// What every converter refuses: a rate of 0, or a chunk of nothing.
inline base::Result<void> check_rates_and_chunk(std::uint32_t input_rate, std::uint32_t output_rate,
                                                std::size_t chunk) {
    if (input_rate == 0 || output_rate == 0) {
        return base::fail("Input and output sample rates must both be > 0. Provided input: " +
                          std::to_string(input_rate) + ", provided output: " + std::to_string(output_rate));
    }
    if (chunk == 0) return base::fail("Invalid chunk_size provided: 0. chunk_size must be >= 1");
    return {};
}

// What every converter refuses in a call: anything but one whole chunk, or
// room for less than the most one call can give.
inline base::Result<void> check_buffers(std::size_t input_frames, std::size_t chunk, std::size_t room,
                                        std::size_t max_output) {
    if (input_frames != chunk) {
        return base::fail("expected " + std::to_string(chunk) + " input frames, got " + std::to_string(input_frames));
    }
    if (room < max_output) {
        return base::fail("output buffer holds " + std::to_string(room) + " frames, needs " +
                          std::to_string(max_output));
    }
    return {};
}

}  // namespace zarvi::voice
