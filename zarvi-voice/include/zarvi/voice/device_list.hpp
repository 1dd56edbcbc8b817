#pragma once

// The audio devices a user can choose from, read from the layer directly.

#include <cstdint>
#include <string>
#include <vector>

#include "zarvi/base/error.hpp"
#include "zarvi/voice/audio_layer.hpp"

namespace zarvi::voice {

struct DeviceInfo {
    std::string name;
    bool is_input = false;
    // The name equals, byte for byte, that of the system default of its direction.
    bool is_default = false;
    // Of the device's default configuration for its direction.
    std::uint32_t sample_rate = 0;

    bool operator==(const DeviceInfo&) const = default;
};

// One entry per listed device whose name and default configuration can be
// read, in the system's order. Blocks while the layer answers.
base::Result<std::vector<DeviceInfo>> enumerate_audio_devices(AudioHost& host);

}  // namespace zarvi::voice
