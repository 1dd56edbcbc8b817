/*
 * Sums the canceller's input and output power over the halves that may hold echo and turns every
 * 100 halves into one dB reading. add_render only sets a flag, which the next add_capture uses and
 * then clears.
 */
#include "engine/echo_reduction_reading.hpp"

#include <algorithm>
#include <cmath>

namespace zarvi::voice {
namespace {

// NaN and infinite samples count as silence, so that one of them cannot
// spoil a whole second's sums.
double mean_square(std::span<const float> samples) {
    double sum = 0;
    for (float sample : samples) {
        if (std::isfinite(sample)) sum += double(sample) * sample;
    }
    return samples.empty() ? 0.0 : sum / double(samples.size());
}

}  // namespace

void EchoReductionReading::add_render(std::span<const float> chunk) {
    render_playing_ = render_playing_ || mean_square(chunk) >= kPlayingMeanSquare;
}

void EchoReductionReading::add_capture(std::span<const float> before, std::span<const float> after,
                                       std::int32_t delay_ms) {
    // Loud played audio starts the echo window again: with a 120 ms delay, (120 + 500) / 10 = 62
    // halves count as echo.
    if (render_playing_) echo_halves_left_ = (std::max(delay_ms, 0) + kEchoTailMs) / kHalfMs;
    render_playing_ = false;
    if (echo_halves_left_ > 0) {
        --echo_halves_left_;
        ++echo_halves_;
        before_power_ += mean_square(before);
        after_power_ += mean_square(after);
    }
    if (++halves_ < kHalvesPerReading) return;
    // Zero power on either side keeps the previous reading.
    if (echo_halves_ >= kMinEchoHalves && before_power_ > 0 && after_power_ > 0) {
        reduction_db_ = 10.0 * std::log10(before_power_ / after_power_);
    }
    halves_ = 0;
    echo_halves_ = 0;
    before_power_ = 0;
    after_power_ = 0;
}

}  // namespace zarvi::voice
