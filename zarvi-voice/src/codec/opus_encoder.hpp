#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "zarvi/base/error.hpp"

// libopus's own type, defined only inside the codec.
struct OpusEncoder;

namespace zarvi::voice {

struct EncoderSettings {
    std::uint32_t bitrate = 0;  // bits per second
    bool inband_fec = false;
    std::uint32_t packet_loss_percent = 0;
};

// The capture path's 48 000 Hz mono VoIP encoder.
class OpusEncoderHandle {
public:
    static constexpr std::size_t kFrameSamples = 960;

    // Creation failures carry the context "create Opus encoder"; a refused
    // setting reads as the request that was refused.
    static base::Result<OpusEncoderHandle> create(const EncoderSettings& settings);

    // Encodes one 20 ms frame into `out`; gives the packet's length.
    base::Result<std::size_t> encode(std::span<const float, kFrameSamples> frame, std::span<std::uint8_t> out);

private:
    struct Free {
        void operator()(OpusEncoder* encoder) const;
    };
    explicit OpusEncoderHandle(OpusEncoder* encoder) : encoder_(encoder) {}

    std::unique_ptr<OpusEncoder, Free> encoder_;
};

}  // namespace zarvi::voice
