#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "zarvi/base/error.hpp"

// libopus's own type, defined only inside the codec.
struct OpusDecoder;

namespace zarvi::voice {

// One speaker's 48 000 Hz mono Opus decoder. An empty handle holds none.
class OpusDecoderHandle {
public:
    static constexpr std::size_t kFrameSamples = 960;
    using Frame = std::span<float, kFrameSamples>;

    OpusDecoderHandle() = default;

    // Fails when libopus refuses to create the decoder.
    static base::Result<OpusDecoderHandle> create();

    // Each gives the number of samples written at the front of `out`.
    base::Result<std::size_t> decode(std::span<const std::uint8_t> packet, Frame out);
    // Rebuilds the frame before `packet` from its error-correction data.
    base::Result<std::size_t> decode_fec(std::span<const std::uint8_t> packet, Frame out);
    // One frame of loss concealment.
    base::Result<std::size_t> conceal(Frame out);
    // Back to the state of a new decoder, without allocating.
    base::Result<void> reset();

private:
    struct Free {
        void operator()(OpusDecoder* decoder) const;
    };
    explicit OpusDecoderHandle(OpusDecoder* decoder) : decoder_(decoder) {}
    base::Result<std::size_t> run(const std::uint8_t* data, std::size_t size, Frame out, int fec);

    std::unique_ptr<OpusDecoder, Free> decoder_;
};

}  // namespace zarvi::voice
