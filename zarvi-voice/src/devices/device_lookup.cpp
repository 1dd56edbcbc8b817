#include "zarvi/voice/device_lookup.hpp"

#include <utility>
#include <vector>

#include "zarvi/base/unicode.hpp"

namespace zarvi::voice {
namespace {

using base::Result;

struct Candidate {
    std::unique_ptr<AudioDevice> device;
    std::string name;
    bool is_monitor = false;
};

// The devices of the direction whose names can be read, in listing order.
Result<std::vector<Candidate>> candidates(AudioHost& host, StreamDirection direction) {
    auto devices = host.devices();
    if (!devices) return std::unexpected(std::move(devices.error()));
    std::vector<Candidate> found;
    for (auto& device : *devices) {
        if (device->data_flow() != direction) continue;
        auto name = device->name();
        if (!name) continue;
        const bool is_monitor = device->is_monitor();
        found.push_back({std::move(device), std::move(*name), is_monitor});
    }
    return found;
}

// The candidate the wanted name selects; nothing when it matches none. Only
// a listing that worked can tell that a device is not there.
Result<std::optional<Candidate>> find_by_name(AudioHost& host, StreamDirection direction, const std::string& wanted) {
    auto listed = candidates(host, direction);
    if (!listed) return std::unexpected(std::move(listed.error()));
    const std::string lowered = base::to_lower_full(wanted);
    for (auto& candidate : *listed) {
        if (base::to_lower_full(candidate.name) == lowered) return std::move(candidate);
    }
    // A monitor records what the speakers play: never a microphone by a
    // part of its name.
    for (auto& candidate : *listed) {
        if (!candidate.is_monitor && base::to_lower_full(candidate.name).find(lowered) != std::string::npos) {
            return std::move(candidate);
        }
    }
    return std::nullopt;
}

Result<Candidate> match_by_name(AudioHost& host, StreamDirection direction, const std::string& wanted) {
    auto match = find_by_name(host, direction, wanted);
    if (!match) return std::unexpected(std::move(match.error()));
    if (!*match) return std::unexpected(no_matching_device_error(direction, wanted));
    return std::move(**match);
}

// The system default of the direction. A listing that fails says why (no
// sound server, one that does not answer) rather than that there is no
// default. A monitor as the default input (the server's choice when it has
// no microphone) counts as none.
Result<std::unique_ptr<AudioDevice>> default_of(AudioHost& host, StreamDirection direction) {
    auto device = host.default_device(direction);
    if (!device) return std::unexpected(std::move(device.error()));
    if (*device && !(*device)->is_monitor()) return std::move(*device);
    return std::unexpected(no_default_device_error(direction));
}

Result<std::string> default_name(AudioHost& host, StreamDirection direction) {
    auto device = default_of(host, direction);
    if (!device) return std::unexpected(std::move(device.error()));
    return (*device)->name();
}

}  // namespace

Result<std::unique_ptr<AudioDevice>> find_audio_device(AudioHost& host, StreamDirection direction,
                                                       const std::optional<std::string>& wanted) {
    if (!wanted) return default_of(host, direction);
    auto match = match_by_name(host, direction, *wanted);
    if (!match) return std::unexpected(std::move(match.error()));
    return std::move(match->device);
}

Result<std::string> find_device_name(AudioHost& host, StreamDirection direction,
                                     const std::optional<std::string>& wanted) {
    if (!wanted) return default_name(host, direction);
    auto match = match_by_name(host, direction, *wanted);
    if (!match) return std::unexpected(std::move(match.error()));
    return std::move(match->name);
}

Result<std::string> find_device_name_or_default(AudioHost& host, StreamDirection direction, const std::string& wanted) {
    auto match = find_by_name(host, direction, wanted);
    if (!match) return std::unexpected(std::move(match.error()));
    if (!*match) return default_name(host, direction);
    return std::move((*match)->name);
}

base::Error no_matching_device_error(StreamDirection direction, std::string_view wanted) {
    return base::Error("no " + std::string(direction_word(direction)) + " device matching " + std::string(wanted));
}

base::Error no_default_device_error(StreamDirection direction) {
    return base::Error("no default " + std::string(direction_word(direction)) + " device");
}

}  // namespace zarvi::voice
