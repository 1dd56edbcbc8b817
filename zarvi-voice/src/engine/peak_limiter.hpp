#pragma once

// The last step of the gain controller: a limiter that keeps every sample
// at or below its ceiling. It reacts within the sample that would exceed
// the ceiling (no look-ahead, so no delay) and lets its gain recover over
// tens of milliseconds, so a lone peak does not pump the speech after it.

#include <span>

namespace zarvi::voice {

class PeakLimiter {
public:
    // 1 dB below full scale: the encoder's reconstruction of a sample at the
    // ceiling still stays inside full scale.
    static constexpr double kCeiling = 0.891;

    // Multiplies each sample by the matching gain of the ramp from
    // `from_gain` to `to_gain` (linear factors), then limits it.
    void apply(std::span<float> samples, double from_gain, double to_gain);

private:
    double gain_ = 1.0;
};

}  // namespace zarvi::voice
