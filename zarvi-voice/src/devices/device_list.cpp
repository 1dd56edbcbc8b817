#include "zarvi/voice/device_list.hpp"

#include <optional>

namespace zarvi::voice {
namespace {

// Nothing when there is no default or its name cannot be read; an error
// when the devices cannot be listed, which fails the whole list rather than
// showing it without its defaults.
base::Result<std::optional<std::string>> name_of_default(AudioHost& host, StreamDirection direction) {
    auto device = host.default_device(direction);
    if (!device) return std::unexpected(std::move(device.error()));
    if (!*device) return std::nullopt;
    auto name = (*device)->name();
    if (!name) return std::nullopt;
    return std::move(*name);
}

}  // namespace

base::Result<std::vector<DeviceInfo>> enumerate_audio_devices(AudioHost& host) {
    const auto default_input = name_of_default(host, StreamDirection::Input);
    if (!default_input) return std::unexpected(default_input.error());
    const auto default_output = name_of_default(host, StreamDirection::Output);
    if (!default_output) return std::unexpected(default_output.error());
    auto devices = host.devices();
    if (!devices) return std::unexpected(std::move(devices.error()));

    std::vector<DeviceInfo> list;
    for (const auto& device : *devices) {
        auto name = device->name();
        if (!name) continue;
        const StreamDirection flow = device->data_flow();
        auto config = device->default_config(flow);
        if (!config) continue;
        const auto& default_of_flow = flow == StreamDirection::Input ? *default_input : *default_output;
        const bool is_default = default_of_flow.has_value() && *default_of_flow == *name;
        list.push_back({
            .name = std::move(*name),
            .is_input = flow == StreamDirection::Input,
            .is_default = is_default,
            .sample_rate = config->sample_rate,
        });
    }
    return list;
}

}  // namespace zarvi::voice
