/*
 * Cuts input blocks of any size into 10 ms chunks for a rate converter and appends each chunk's
 * output to the caller's vector. new_resampler sets the chunk to input_rate / 100 and leaves equal
 * rates with no converter. For other rates, make_converter picks FftConverter when the rates split
 * into exact blocks, else PolyphaseConverter. resample_block first tops up the leftover kept from
 * the last call, then converts whole chunks straight from the input, then keeps the tail; each
 * conversion passes through the reused output_ buffer, sized to the converter's max_output.
 */
#include "resample/resampler.hpp"

#include <algorithm>

#include "resample/fft_converter.hpp"
#include "resample/polyphase_converter.hpp"

namespace zarvi::voice {
namespace {

// One hundred chunks per second makes a chunk 10 ms of input: 480 frames at 48 000 Hz, 441 at 44
// 100 Hz. An input rate below 100 gives a chunk of 0, which check_rates_and_chunk refuses.
constexpr std::uint32_t kChunksPerSecond = 100;
// Each FFT block should cover at least this many input frames.
constexpr std::size_t kSubChunkFrames = 256;

// Whole FFT blocks where the rates share a divisor that keeps them short:
// the exact ratio with the least work and a flat response. Otherwise an
// exact ratio through a tabulated filter.
base::Result<std::unique_ptr<RateConverter>> make_converter(std::uint32_t input_rate, std::uint32_t output_rate,
                                                            std::size_t chunk) {
    if (auto valid = check_rates_and_chunk(input_rate, output_rate, chunk); !valid) {
        return std::unexpected(std::move(valid.error()));
    }
    // FFT blocks per chunk, at least one: any chunk under 512 frames gets one block, and 384 000
    // Hz (a 3 840-frame chunk) gets 15.
    const std::size_t sub_chunks = std::max<std::size_t>(chunk / kSubChunkFrames, 1);
    // A failing FftConverter::create returns its error; it does not fall back to the polyphase
    // path.
    if (FftConverter::has_exact_blocks(input_rate, output_rate, chunk, sub_chunks)) {
        auto converter = FftConverter::create(input_rate, output_rate, chunk, sub_chunks);
        if (!converter) return std::unexpected(std::move(converter.error()));
        return std::make_unique<FftConverter>(std::move(*converter));
    }
    // Rate pairs whose blocks would not fit come here, and this converter's errors pass up
    // unchanged.
    auto converter = PolyphaseConverter::create(input_rate, output_rate, chunk);
    if (!converter) return std::unexpected(std::move(converter.error()));
    return std::make_unique<PolyphaseConverter>(std::move(*converter));
}

}  // namespace

// These are defaulted here, not in the header, because destroying the unique_ptr<RateConverter>
// needs the complete type, and the header only declares it.
Resampler::Resampler() = default;
Resampler::Resampler(Resampler&&) noexcept = default;
Resampler& Resampler::operator=(Resampler&&) noexcept = default;
Resampler::~Resampler() = default;

base::Result<Resampler> new_resampler(std::uint32_t input_rate, std::uint32_t output_rate) {
    Resampler resampler;
    // The returned resampler has no converter and chunk_ 0, so resample_block copies the input and
    // output_delay gives 0.
    if (input_rate == output_rate) return resampler;

    const std::size_t chunk = input_rate / kChunksPerSecond;
    auto converter = make_converter(input_rate, output_rate, chunk);
    if (!converter) return std::unexpected(std::move(converter.error()));

    resampler.chunk_ = chunk;
    resampler.converter_ = std::move(*converter);
    // pending_ never grows past one chunk, so this one reservation covers every top-up and every
    // stored tail.
    resampler.pending_.reserve(chunk);
    // Sizing to max_output makes the converter's room check pass on every call.
    resampler.output_.resize(resampler.converter_->max_output());
    return resampler;
}

base::Result<void> Resampler::convert_chunk(std::span<const float> chunk, std::vector<float>& output) {
    // The converter writes to the front of output_, and only the first `produced` frames are
    // appended.
    auto produced = converter_->process(chunk, output_);
    if (!produced) return std::unexpected(std::move(produced.error()));
    output.insert(output.end(), output_.begin(), output_.begin() + std::ptrdiff_t(*produced));
    return {};
}

base::Result<void> resample_block(Resampler& resampler, std::span<const float> input, std::vector<float>& output) {
    if (!resampler.converter_) {
        output.insert(output.end(), input.begin(), input.end());
        return {};
    }
    const std::size_t chunk = resampler.chunk_;
    auto& pending = resampler.pending_;
    // Example with chunk 480, 300 frames pending and 1 000 frames of input: take = 180 completes
    // the chunk, which is converted; one more chunk of 480 comes from the input, and the last 340
    // frames wait.
    if (!pending.empty()) {
        const std::size_t take = std::min(chunk - pending.size(), input.size());
        pending.insert(pending.end(), input.begin(), input.begin() + std::ptrdiff_t(take));
        input = input.subspan(take);
        // Still short of a chunk: all of the input is now in pending and nothing is converted.
        if (pending.size() < chunk) return {};
        auto converted = resampler.convert_chunk(pending, output);
        // pending is cleared before the result is checked, so a chunk that fails is dropped, not
        // tried again.
        pending.clear();
        if (!converted) return converted;
    }
    // Whole chunks are converted straight from the caller's input.
    for (; input.size() >= chunk; input = input.subspan(chunk)) {
        auto converted = resampler.convert_chunk(input.first(chunk), output);
        if (!converted) return converted;
    }
    // pending is empty at this point (empty on entry, or cleared above), so assign stores only
    // this call's tail, which is shorter than a chunk.
    pending.assign(input.begin(), input.end());
    return {};
}

// A pass-through adds no delay.
std::size_t output_delay(const Resampler& resampler) {
    return resampler.converter_ ? resampler.converter_->output_delay() : 0;
}

}  // namespace zarvi::voice
