#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "resample/rate_converter.hpp"
#include "zarvi/base/error.hpp"

namespace zarvi::voice {

// A rate converter for rates that share too small a divisor for whole FFT
// blocks (44 101 Hz and 48 000 Hz share only 1: a block would last a second,
// and the delay half of that).
//
// Why not the nearest ratio whose blocks fit: a block converter's ratio is
// fixed by its block lengths, so its output drifts from the true count
// (about one frame every few seconds for 44 101 Hz). A stream has to make up
// that drift somewhere, by dropping or repeating frames, or by jumping the
// block grid, each an audible fault and one that grows with the drift.
// Here the ratio is exact instead: each output frame's position in the input
// is kept as a whole number of 1/output_rate input frames, so over any run
// the output is exactly input × output_rate ÷ input_rate frames, rounded up,
// and nothing drifts. The approximation is in the filter: a windowed-sinc
// low-pass tabulated at kPhases offsets per input frame, interpolated
// linearly between the two nearest.
class PolyphaseConverter final : public RateConverter {
public:
    // Both rates from 8 000 to 384 000 Hz, the device rates there are. The
    // filter's length grows with the ratio: between them and 48 kHz it stays
    // below about 1 300 taps.
    static constexpr std::uint32_t kMinRate = 8000;
    static constexpr std::uint32_t kMaxRate = 384000;

    // A converter that takes exactly `chunk` frames per call.
    static base::Result<PolyphaseConverter> create(std::uint32_t input_rate, std::uint32_t output_rate,
                                                   std::size_t chunk);

    base::Result<std::size_t> process(std::span<const float> input, std::span<float> out) override;
    std::size_t max_output() const override { return max_output_; }
    std::size_t output_delay() const override { return delay_; }
    // Filter taps per output frame.
    std::size_t taps() const { return taps_; }

private:
    PolyphaseConverter(std::uint32_t input_rate, std::uint32_t output_rate, std::size_t chunk, std::size_t taps);
    // One output frame from the taps_ frames of history_ from `first` on, at
    // `fraction` / output_rate of a frame after the newest of them.
    float convert_one(std::size_t first, std::uint64_t fraction) const;

    std::uint64_t input_rate_ = 0;
    std::uint64_t output_rate_ = 0;
    std::size_t chunk_ = 0;
    std::size_t taps_ = 0;
    std::size_t max_output_ = 0;
    std::size_t delay_ = 0;
    // Row p holds the filter at offset p / kPhases of an input frame, taps in
    // the order of the input they weigh (oldest first); one more row than
    // phases, so that every phase has a next one to interpolate towards.
    std::vector<float> table_;
    // The last taps - 1 input frames before the current chunk, then the chunk.
    std::vector<float> history_;
    // The next output frame's position after the first frame of the current
    // chunk, in 1/output_rate input frames.
    std::uint64_t position_ = 0;
};

}  // namespace zarvi::voice
