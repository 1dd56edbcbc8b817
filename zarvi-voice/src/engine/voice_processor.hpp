#pragma once

// The audio processing chain of the capture path: the processing module
// (echo canceller, noise suppressor) at 48 000 Hz mono on both its capture
// and render side, the gain controller, and the recurrent-network denoiser,
// which also gives a voice probability per 10 ms half-frame.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "zarvi/voice/processing.hpp"

namespace zarvi::voice {

class VoiceProcessor {
public:
    static constexpr std::size_t kHalfFrame = 480;

    // Cannot fail.
    explicit VoiceProcessor(const Processing& settings);
    VoiceProcessor(VoiceProcessor&&) noexcept;
    VoiceProcessor& operator=(VoiceProcessor&&) noexcept;
    ~VoiceProcessor();

    // Runs one 10 ms half through the module in place, then the gain
    // controller, then the denoiser; with "strong" noise suppression the
    // half becomes the denoiser's output. Gives the denoiser's voice
    // probability (may be NaN).
    float process_capture_half(std::span<float, kHalfFrame> half);

    // Shows the echo canceller one 10 ms chunk of what is played; the chunk
    // is not changed. Only called while echo cancellation is on. While
    // what is played may still come back as echo, the gain controller
    // learns no speech level.
    void analyze_render_chunk(std::span<const float, kHalfFrame> chunk);

    // Samples were lost from the microphone: the echo path as heard around
    // now is not measured, and the canceller counts as adapting again.
    void note_lost_capture();

    // Rebuilds each part of the module, and the gain controller, only when
    // its own setting changed; the rest and the denoiser stay.
    void update(const Processing& settings);
    const Processing& settings() const;

    // The echo path's delay as the streams' buffers and latencies tell it.
    // The canceller works from it until the chain has measured the path
    // from what is played and heard (measured_echo_delay_ms).
    void set_echo_delay_hint(std::int32_t ms);
    std::optional<std::int32_t> echo_delay_hint() const;
    std::optional<std::int32_t> measured_echo_delay_ms() const;

    // The gain the gain controller applied to the last half; none while
    // automatic gain is off.
    std::optional<double> gain_db() const;

    struct EchoStats {
        std::optional<std::int32_t> median_delay_ms;
        std::optional<std::int32_t> delay_ms;
        std::optional<double> erle_db;
    };
    // What the echo canceller reports; all none while it has never been on.
    EchoStats echo_stats();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zarvi::voice
