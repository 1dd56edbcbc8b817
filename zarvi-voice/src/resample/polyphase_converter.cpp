#include "resample/polyphase_converter.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "resample/kaiser_lowpass.hpp"

namespace zarvi::voice {
namespace {

using base::fail;
using base::Result;

// Filter offsets tabulated per input frame. Interpolating linearly between
// neighbours, the error grows with the square of the frequency over this
// count; at 256 the resample bench finds 44 101 Hz converted with a 1 kHz
// SINAD near 130 dB and aliases more than 110 dB down, as good as the
// stop band asks.
constexpr std::uint64_t kPhases = 256;
constexpr double kStopbandDb = 110;

}  // namespace

PolyphaseConverter::PolyphaseConverter(std::uint32_t input_rate, std::uint32_t output_rate, std::size_t chunk,
                                       std::size_t taps)
    : input_rate_(input_rate),
      output_rate_(output_rate),
      chunk_(chunk),
      taps_(taps),
      max_output_(std::size_t((std::uint64_t(chunk) * output_rate + input_rate - 1) / input_rate)),
      delay_(std::size_t(std::llround(double(taps) * output_rate / (2.0 * input_rate)))),
      table_((kPhases + 1) * taps),
      history_(taps - 1 + chunk, 0.0f) {}

Result<PolyphaseConverter> PolyphaseConverter::create(std::uint32_t input_rate, std::uint32_t output_rate,
                                                      std::size_t chunk) {
    if (auto valid = check_rates_and_chunk(input_rate, output_rate, chunk); !valid) {
        return std::unexpected(std::move(valid.error()));
    }
    const auto supported = [](std::uint32_t rate) { return rate >= kMinRate && rate <= kMaxRate; };
    if (!supported(input_rate) || !supported(output_rate)) {
        return fail("cannot convert " + std::to_string(input_rate) + " Hz to " + std::to_string(output_rate) +
                    " Hz: the rates have too small a common divisor, and other ratios are converted only between " +
                    std::to_string(kMinRate) + " and " + std::to_string(kMaxRate) + " Hz");
    }

    // The prototype runs at kPhases times the input rate: tap n lies n / kPhases
    // input frames after the filter's start, and every kPhases-th tap from
    // offset p is the filter at that offset.
    const double transition = filter_transition(input_rate, output_rate);
    const std::size_t taps = kaiser_order(kStopbandDb, transition);
    const KaiserLowpass prototype = design_kaiser_lowpass(
        taps * kPhases, lower_nyquist_hz(input_rate, output_rate) / (double(input_rate) * kPhases), kStopbandDb);

    PolyphaseConverter c(input_rate, output_rate, chunk, taps);
    for (std::size_t phase = 0; phase <= kPhases; ++phase) {
        float* row = &c.table_[phase * taps];
        // The oldest frame is taps - 1 frames before the newest one.
        for (std::size_t k = 0; k < taps; ++k) {
            row[k] = float(double(kPhases) * prototype.taps[phase + (taps - 1 - k) * kPhases]);
        }
    }
    return c;
}

float PolyphaseConverter::convert_one(std::size_t first, std::uint64_t fraction) const {
    const std::uint64_t scaled = fraction * kPhases;
    const std::size_t phase = std::size_t(scaled / output_rate_);
    const float toward_next = float(scaled % output_rate_) / float(output_rate_);
    const float* frames = &history_[first];
    const float* at = &table_[phase * taps_];
    const float* next = at + taps_;
    float here = 0;
    float there = 0;
    for (std::size_t k = 0; k < taps_; ++k) {
        here += frames[k] * at[k];
        there += frames[k] * next[k];
    }
    return here + toward_next * (there - here);
}

Result<std::size_t> PolyphaseConverter::process(std::span<const float> input, std::span<float> out) {
    if (auto fits = check_buffers(input.size(), chunk_, out.size(), max_output_); !fits) {
        return std::unexpected(std::move(fits.error()));
    }
    const std::size_t kept = taps_ - 1;
    std::copy(input.begin(), input.end(), history_.begin() + std::ptrdiff_t(kept));
    const std::uint64_t chunk_span = std::uint64_t(chunk_) * output_rate_;
    std::size_t produced = 0;
    for (; position_ < chunk_span; position_ += input_rate_) {
        out[produced++] = convert_one(std::size_t(position_ / output_rate_), position_ % output_rate_);
    }
    position_ -= chunk_span;
    std::copy(history_.end() - std::ptrdiff_t(kept), history_.end(), history_.begin());
    return produced;
}

}  // namespace zarvi::voice
