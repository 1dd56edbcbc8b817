#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "resample/rate_converter.hpp"
#include "resample/real_fft.hpp"
#include "zarvi/base/error.hpp"

namespace zarvi::voice {

// A fixed-ratio synchronous rate converter for one channel of float samples.
//
// For rates with greatest common divisor g, a block of k * in/g input frames
// becomes exactly k * out/g output frames. Each block is zero-padded to twice
// its length, filtered in the frequency domain by a Kaiser-windowed low-pass
// at the lower rate's Nyquist frequency (as long as the block, so the linear
// convolution fits without wrapping), moved to the output rate by keeping the
// bins both rates share, and overlap-added to the previous block's tail.
// When the chunk is a whole number of blocks, every chunk gives the same
// output count.
class FftConverter final : public RateConverter {
public:
    // Whether the rates reduce to blocks short enough for this converter;
    // rates that share only a small divisor do not. Nonzero rates and chunk.
    static bool has_exact_blocks(std::uint32_t input_rate, std::uint32_t output_rate, std::size_t chunk,
                                 std::size_t sub_chunks);

    // A converter that takes exactly `chunk` frames per call, with blocks of
    // about chunk / sub_chunks frames (longer where the filter needs it).
    static base::Result<FftConverter> create(std::uint32_t input_rate, std::uint32_t output_rate, std::size_t chunk,
                                             std::size_t sub_chunks);

    base::Result<std::size_t> process(std::span<const float> input, std::span<float> out) override;

    std::size_t chunk() const { return chunk_; }
    std::size_t max_output() const override { return max_output_; }
    // The filter delays by half an output block.
    std::size_t output_delay() const override { return block_out_ / 2; }
    // Output frames per block.
    std::size_t output_block() const { return block_out_; }
    std::size_t input_block() const { return block_in_; }
    // What the filter was designed to, for the benchmark's report.
    double stopband_db() const { return stopband_db_; }

private:
    FftConverter(std::size_t chunk, std::size_t block_in, std::size_t block_out);
    void convert_block(std::span<float> out);

    std::size_t chunk_ = 0;
    std::size_t block_in_ = 0;
    std::size_t block_out_ = 0;
    std::size_t max_output_ = 0;
    double stopband_db_ = 0;
    // The forward transform's input holds the current block at its front;
    // the padding half stays zero.
    RealFft forward_;
    RealFft inverse_;
    // The filter's response on the shared bins, with the transforms' scale.
    std::vector<std::complex<float>> response_;
    std::size_t staged_ = 0;
    // The second half of the previous block's output.
    std::vector<float> overlap_;
};

}  // namespace zarvi::voice
