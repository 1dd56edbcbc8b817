/*
 * Builds the capture encoder in two steps: opus_encoder_create at 48 kHz mono in VoIP mode, then
 * one opus_encoder_ctl per setting from a fixed table. The handle owns the encoder from the moment
 * it exists, so an early return on a refused setting still frees it. encode hands one 960-sample
 * frame to opus_encode_float and gives back the packet length or an opus_error.
 */
#include "codec/opus_encoder.hpp"

#include <opus.h>

#include <string>

#include "codec/opus_error.hpp"
#include "codec/opus_format.hpp"

namespace zarvi::voice {
namespace {

// The top of libopus's 0 to 10 complexity scale.
constexpr opus_int32 kComplexity = 10;

// Applies one setting; a negative answer names the request.
base::Result<void> apply(OpusEncoder* encoder, int request, const char* request_name, opus_int32 value) {
    const int code = opus_encoder_ctl(encoder, request, value);
    // Only negative codes fail; the message reads like
    // "opus_encoder_ctl(OPUS_SET_BITRATE_REQUEST): " followed by libopus's text.
    if (code < 0) return std::unexpected(opus_error(std::string("opus_encoder_ctl(") + request_name + ")", code));
    return {};
}

}  // namespace

void OpusEncoderHandle::Free::operator()(OpusEncoder* encoder) const { opus_encoder_destroy(encoder); }

base::Result<OpusEncoderHandle> OpusEncoderHandle::create(const EncoderSettings& settings) {
    int error = OPUS_OK;
    OpusEncoder* raw = opus_encoder_create(kOpusSampleRate, kOpusChannels, OPUS_APPLICATION_VOIP, &error);
    if (raw == nullptr || error != OPUS_OK) {
        if (raw != nullptr) opus_encoder_destroy(raw);
        return std::unexpected(opus_error("opus_encoder_create", error).context("create Opus encoder"));
    }
    // Wrapped before any setting is applied, so every return below destroys the encoder through
    // Free.
    OpusEncoderHandle handle(raw);
    // DTX is always requested off and complexity is the constant above; only bitrate, in-band FEC
    // and the loss percentage come from `settings`.
    const struct {
        int request;
        const char* name;
        opus_int32 value;
    } requests[] = {
        {OPUS_SET_BITRATE_REQUEST, "OPUS_SET_BITRATE_REQUEST", static_cast<opus_int32>(settings.bitrate)},
        {OPUS_SET_INBAND_FEC_REQUEST, "OPUS_SET_INBAND_FEC_REQUEST", settings.inband_fec ? 1 : 0},
        {OPUS_SET_PACKET_LOSS_PERC_REQUEST, "OPUS_SET_PACKET_LOSS_PERC_REQUEST",
         static_cast<opus_int32>(settings.packet_loss_percent)},
        {OPUS_SET_DTX_REQUEST, "OPUS_SET_DTX_REQUEST", 0},
        {OPUS_SET_COMPLEXITY_REQUEST, "OPUS_SET_COMPLEXITY_REQUEST", kComplexity},
    };
    // Applied in table order; the first refusal returns its error and the later settings are not
    // tried.
    for (const auto& r : requests) {
        if (auto applied = apply(raw, r.request, r.name, r.value); !applied) return std::unexpected(applied.error());
    }
    return handle;
}

base::Result<std::size_t> OpusEncoderHandle::encode(std::span<const float, kFrameSamples> frame,
                                                    std::span<std::uint8_t> out) {
    // The span type fixes the input at 960 samples. The size of `out` caps the packet, and a
    // buffer too small for it comes back as a negative code.
    const opus_int32 bytes = opus_encode_float(encoder_.get(), frame.data(), int(frame.size()), out.data(),
                                               static_cast<opus_int32>(out.size()));
    if (bytes < 0) return std::unexpected(opus_error("opus_encode_float", bytes));
    return std::size_t(bytes);
}

}  // namespace zarvi::voice
