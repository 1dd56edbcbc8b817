#pragma once

#include <expected>
#include <optional>
#include <string>

#include "zarvi/shell/json.hpp"
#include "zarvi/voice/processing.hpp"

namespace zarvi::app {

// The engine owns the processing settings' type; the session keeps and forwards them.
using voice::NoiseSuppression;
using voice::Processing;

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
