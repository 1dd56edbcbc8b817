#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "zarvi/base/error.hpp"

namespace zarvi::voice {

class RateConverter;

// Converts mono float samples from one fixed rate to another in chunks of
// 10 ms of input; equal rates pass straight through. Any two rates from
// 8 000 to 384 000 Hz can be converted, and so can rates outside that span
// that share a large enough divisor (100 Hz to 48 000 Hz).
class Resampler {
public:
    Resampler(Resampler&&) noexcept;
    Resampler& operator=(Resampler&&) noexcept;
    ~Resampler();

    // Input frames per conversion; 0 for a pass-through.
    std::size_t chunk() const { return chunk_; }
    // Input waiting for a whole chunk.
    std::size_t pending_frames() const { return pending_.size(); }

private:
    Resampler();
    friend base::Result<Resampler> new_resampler(std::uint32_t input_rate, std::uint32_t output_rate);
    friend base::Result<void> resample_block(Resampler& resampler, std::span<const float> input,
                                             std::vector<float>& output);
    friend std::size_t output_delay(const Resampler& resampler);

    base::Result<void> convert_chunk(std::span<const float> chunk, std::vector<float>& output);

    // Always fewer than `chunk_` samples between calls.
    std::vector<float> pending_;
    // The converter's output for one chunk, reused.
    std::vector<float> output_;
    // None when the rates are equal.
    std::unique_ptr<RateConverter> converter_;
    std::size_t chunk_ = 0;
};

// A converter from `input_rate` to `output_rate` (Hz).
base::Result<Resampler> new_resampler(std::uint32_t input_rate, std::uint32_t output_rate);

// Appends to `output` everything the input completes; input short of a whole
// chunk waits for the next call.
base::Result<void> resample_block(Resampler& resampler, std::span<const float> input, std::vector<float>& output);

// The conversion delay in output frames; 0 for a pass-through.
std::size_t output_delay(const Resampler& resampler);

}  // namespace zarvi::voice
