#pragma once

// What the processing module's two implementations (the library's 0.3 and
// 1.x interfaces) share: which setting switches its noise suppressor, and
// what its output may not carry.

#include <algorithm>
#include <cmath>
#include <span>

#include "zarvi/voice/processing.hpp"

namespace zarvi::voice {

constexpr int kModuleRate = 48000;

// "strong" is the denoiser's alone.
inline bool uses_module_suppressor(const Processing& settings) {
    return settings.noise_suppression == NoiseSuppression::standard;
}

// NaN and infinite samples may not reach the encoder: they become silence.
inline void silence_non_finite(std::span<float> samples) {
    std::ranges::replace_if(
        samples, [](float sample) { return !std::isfinite(sample); }, 0.0f);
}

}  // namespace zarvi::voice
