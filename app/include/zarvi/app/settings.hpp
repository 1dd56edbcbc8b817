#pragma once

#include <expected>
#include <optional>
#include <string>

#include "zarvi/shell/json.hpp"

namespace zarvi::app {

enum class NoiseSuppression { off, standard, strong };

// The audio processing settings; copied whole wherever they go.
struct Processing {
    bool echo_cancellation = true;
    NoiseSuppression noise_suppression = NoiseSuppression::standard;
    bool auto_gain = true;
    bool operator==(const Processing&) const = default;
};

// The chosen device names; absent means the system default.
struct DeviceChoice {
    std::optional<std::string> input;
    std::optional<std::string> output;
    bool operator==(const DeviceChoice&) const = default;
};

// Readers of the page's JSON forms; the failure is the reader's message.
std::expected<NoiseSuppression, std::string> read_noise_suppression(const shell::Json& value);
std::expected<Processing, std::string> read_processing(const shell::Json& value);

}  // namespace zarvi::app
