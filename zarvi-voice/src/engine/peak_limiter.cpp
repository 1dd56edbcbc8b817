#include "engine/peak_limiter.hpp"

#include <cmath>

namespace zarvi::voice {
namespace {

constexpr double kLimiterSampleRate = 48000.0;
constexpr double kReleaseSeconds = 0.05;
// The share of the limiter's reduction kept from one sample to the next.
const double kReleaseKeep = std::exp(-1.0 / (kReleaseSeconds * kLimiterSampleRate));

}  // namespace

void PeakLimiter::apply(std::span<float> samples, double from_gain, double to_gain) {
    const double step = (to_gain - from_gain) / double(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // In double, so that no gained sample overflows to infinity.
        const double gained = double(samples[i]) * (from_gain + step * double(i + 1));
        const double magnitude = std::fabs(gained);
        gain_ = 1.0 - (1.0 - gain_) * kReleaseKeep;
        if (magnitude * gain_ > kCeiling) gain_ = kCeiling / magnitude;
        samples[i] = float(gained * gain_);
    }
}

}  // namespace zarvi::voice
