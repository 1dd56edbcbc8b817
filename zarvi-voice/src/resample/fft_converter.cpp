#include "resample/fft_converter.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>

#include "resample/kaiser_lowpass.hpp"
#include "zarvi/base/fatal.hpp"

namespace zarvi::voice {
namespace {

using base::fail;
using base::Result;

// Blocks are made long enough for at least this much stop-band attenuation...
constexpr double kMinStopbandDb = 100;
// ...and the filter aims no lower than the noise of single-precision transforms.
constexpr double kMaxStopbandDb = 120;
// Rates whose common divisor is tiny need blocks with large prime factors,
// for which the transforms are slow, or absurdly long blocks. Real device
// rates reduce to far smaller units (44 100 : 48 000 is 147 : 160).
constexpr std::uint64_t kMaxUnitFrames = 8192;
constexpr std::uint64_t kMaxBlockFrames = std::uint64_t(1) << 20;

struct BlockPlan {
    std::uint64_t unit_in = 0;
    std::uint64_t unit_out = 0;
    std::uint64_t input = 0;
    std::uint64_t output = 0;
};

// The input block: a multiple of in/g frames, at least as long as the filter
// needs and about chunk / sub_chunks. Where the chunk is a whole number of
// in/g units, the block is a divisor of the chunk, or a multiple of it when
// the filter needs more than one chunk, so that the output count repeats
// every chunk or every few chunks.
BlockPlan plan_blocks(std::uint32_t input_rate, std::uint32_t output_rate, std::size_t chunk, std::size_t sub_chunks,
                      double transition) {
    const std::uint64_t divisor = std::gcd(input_rate, output_rate);
    const std::uint64_t unit_in = input_rate / divisor;
    const std::uint64_t unit_out = output_rate / divisor;
    const std::uint64_t filter_order = kaiser_order(kMinStopbandDb, transition);
    sub_chunks = std::max<std::size_t>(sub_chunks, 1);
    const std::uint64_t per_sub_chunk = (chunk + sub_chunks - 1) / sub_chunks;
    const std::uint64_t wanted = std::max(filter_order, per_sub_chunk);

    std::uint64_t units = (wanted + unit_in - 1) / unit_in;
    if (chunk % unit_in == 0) {
        const std::uint64_t units_per_chunk = chunk / unit_in;
        if (units > units_per_chunk) {
            units = (units + units_per_chunk - 1) / units_per_chunk * units_per_chunk;
        } else {
            while (units_per_chunk % units != 0) ++units;
        }
    }
    return {unit_in, unit_out, units * unit_in, units * unit_out};
}

bool short_enough(const BlockPlan& plan) {
    return std::max(plan.unit_in, plan.unit_out) <= kMaxUnitFrames &&
           std::max(plan.input, plan.output) <= kMaxBlockFrames;
}

}  // namespace

bool FftConverter::has_exact_blocks(std::uint32_t input_rate, std::uint32_t output_rate, std::size_t chunk,
                                    std::size_t sub_chunks) {
    return short_enough(
        plan_blocks(input_rate, output_rate, chunk, sub_chunks, filter_transition(input_rate, output_rate)));
}

// Each block is zero-padded to twice its length.
FftConverter::FftConverter(std::size_t chunk, std::size_t block_in, std::size_t block_out)
    : chunk_(chunk),
      block_in_(block_in),
      block_out_(block_out),
      max_output_((block_in - 1 + chunk) / block_in * block_out),
      forward_(2 * block_in, RealFft::Direction::Forward),
      inverse_(2 * block_out, RealFft::Direction::Inverse),
      overlap_(block_out, 0.0f) {}

Result<FftConverter> FftConverter::create(std::uint32_t input_rate, std::uint32_t output_rate, std::size_t chunk,
                                          std::size_t sub_chunks) {
    if (auto valid = check_rates_and_chunk(input_rate, output_rate, chunk); !valid) {
        return std::unexpected(std::move(valid.error()));
    }
    const double lower_nyquist = lower_nyquist_hz(input_rate, output_rate);
    const double transition = filter_transition(input_rate, output_rate);
    const BlockPlan plan = plan_blocks(input_rate, output_rate, chunk, sub_chunks, transition);
    if (!short_enough(plan)) {
        return fail("cannot convert " + std::to_string(input_rate) + " Hz to " + std::to_string(output_rate) +
                    " Hz: the rates have too small a common divisor");
    }
    FftConverter c(chunk, std::size_t(plan.input), std::size_t(plan.output));
    c.stopband_db_ = std::min(kMaxStopbandDb, kaiser_attenuation_db(c.block_in_, transition));
    const KaiserLowpass filter = design_kaiser_lowpass(c.block_in_, lower_nyquist / input_rate, c.stopband_db_);

    // The response on the bins below the lower Nyquist frequency, which both
    // transforms share; the inverse transform's missing 1/N goes in here.
    const std::size_t shared_bins = std::min(c.block_in_, c.block_out_);
    const std::span<float> time = c.forward_.time();
    std::copy(filter.taps.begin(), filter.taps.end(), time.begin());
    c.forward_.run();
    std::fill(time.begin(), time.end(), 0.0f);
    const float scale = 1.0f / float(time.size());
    const auto spectrum = c.forward_.spectrum();
    c.response_.resize(shared_bins);
    for (std::size_t k = 0; k < shared_bins; ++k) c.response_[k] = spectrum[k] * scale;
    return c;
}

Result<std::size_t> FftConverter::process(std::span<const float> input, std::span<float> out) {
    if (auto fits = check_buffers(input.size(), chunk_, out.size(), max_output_); !fits) {
        return std::unexpected(std::move(fits.error()));
    }
    std::size_t produced = 0;
    while (!input.empty()) {
        const std::size_t take = std::min(block_in_ - staged_, input.size());
        std::copy_n(input.begin(), take, forward_.time().begin() + std::ptrdiff_t(staged_));
        staged_ += take;
        input = input.subspan(take);
        if (staged_ == block_in_) {
            convert_block(out.subspan(produced, block_out_));
            produced += block_out_;
            staged_ = 0;
        }
    }
    return produced;
}

void FftConverter::convert_block(std::span<float> out) {
    forward_.run();
    const auto x = forward_.spectrum();
    const auto y = inverse_.spectrum();
    for (std::size_t k = 0; k < response_.size(); ++k) {
        const std::complex<float> h = response_[k];
        // Written out: operator* would also handle infinities, at a cost.
        y[k] = {x[k].real() * h.real() - x[k].imag() * h.imag(), x[k].real() * h.imag() + x[k].imag() * h.real()};
    }
    // The inverse transform overwrites its input, the bins above the shared ones too.
    std::fill(y.begin() + std::ptrdiff_t(response_.size()), y.end(), std::complex<float>{});
    inverse_.run();
    const auto time = inverse_.time();
    for (std::size_t j = 0; j < block_out_; ++j) {
        out[j] = time[j] + overlap_[j];
        overlap_[j] = time[block_out_ + j];
    }
}

}  // namespace zarvi::voice
