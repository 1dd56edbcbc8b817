/*
 * Wraps a libopus float decoder for one speaker. create allocates it at 48 kHz mono. decode,
 * decode_fec and conceal all pass through run, which calls opus_decode_float; they differ only in
 * the packet pointer and the error-correction flag they hand it. Failures come back as opus_error
 * texts that name the libopus call.
 */
#include "codec/opus_decoder.hpp"

#include <opus.h>

#include "codec/opus_error.hpp"
#include "codec/opus_format.hpp"

namespace zarvi::voice {

void OpusDecoderHandle::Free::operator()(OpusDecoder* decoder) const { opus_decoder_destroy(decoder); }

base::Result<OpusDecoderHandle> OpusDecoderHandle::create() {
    int error = OPUS_OK;
    OpusDecoder* decoder = opus_decoder_create(kOpusSampleRate, kOpusChannels, &error);
    // Either sign of failure counts. A non-null decoder is destroyed before returning, so a failed
    // create leaves nothing allocated.
    if (decoder == nullptr || error != OPUS_OK) {
        if (decoder != nullptr) opus_decoder_destroy(decoder);
        return std::unexpected(opus_error("opus_decoder_create", error));
    }
    return OpusDecoderHandle(decoder);
}

base::Result<std::size_t> OpusDecoderHandle::decode(std::span<const std::uint8_t> packet, Frame out) {
    return run(packet.data(), packet.size(), out, 0);
}

base::Result<std::size_t> OpusDecoderHandle::decode_fec(std::span<const std::uint8_t> packet, Frame out) {
    return run(packet.data(), packet.size(), out, 1);
}

// A null packet of size 0 asks libopus for loss concealment; the 960 samples of `out` (20 ms at 48
// kHz) set how much is synthesised.
base::Result<std::size_t> OpusDecoderHandle::conceal(Frame out) { return run(nullptr, 0, out, 0); }

base::Result<void> OpusDecoderHandle::reset() {
    const int result = opus_decoder_ctl(decoder_.get(), OPUS_RESET_STATE);
    if (result != OPUS_OK) return std::unexpected(opus_error("opus_decoder_ctl", result));
    return {};
}

base::Result<std::size_t> OpusDecoderHandle::run(const std::uint8_t* data, std::size_t size, Frame out, int fec) {
    // Payloads come from datagrams, so the length always fits.
    const int samples =
        opus_decode_float(decoder_.get(), data, static_cast<opus_int32>(size), out.data(), int(out.size()), fec);
    // A negative result is a libopus error code. Otherwise it counts samples per channel, which
    // for mono is the number written.
    if (samples < 0) return std::unexpected(opus_error("opus_decode_float", samples));
    return std::size_t(samples);
}

}  // namespace zarvi::voice
