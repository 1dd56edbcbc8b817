#pragma once

namespace zarvi::voice {

enum class NoiseSuppression { off, standard, strong };

// The audio processing settings; copied whole wherever they go.
struct Processing {
    bool echo_cancellation = true;
    NoiseSuppression noise_suppression = NoiseSuppression::standard;
    bool auto_gain = true;
    bool operator==(const Processing&) const = default;
};

}  // namespace zarvi::voice
