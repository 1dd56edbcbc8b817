#pragma once

// Turning an optional wanted name into a device of one direction: a whole
// name equal without regard to case first, then the first name that contains
// the wanted text; no wanted name means the system default. A monitor (an
// input that records an output) is taken only by its whole name: never by a
// part of it, never as the default.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zarvi/base/error.hpp"
#include "zarvi/voice/audio_layer.hpp"

namespace zarvi::voice {

base::Result<std::unique_ptr<AudioDevice>> find_audio_device(AudioHost& host, StreamDirection direction,
                                                             const std::optional<std::string>& wanted);

// The exact name, in the device's own case, of the device the same rule selects.
base::Result<std::string> find_device_name(AudioHost& host, StreamDirection direction,
                                           const std::optional<std::string>& wanted);

// The same for a saved choice: the name of the device that `wanted` selects,
// or, when it matches no listed device, the system default's. A listing that
// fails is the error: a server that answered too late is no reason to take
// another device than the one chosen.
base::Result<std::string> find_device_name_or_default(AudioHost& host, StreamDirection direction,
                                                      const std::string& wanted);

// "no {direction} device matching {wanted}", the wanted name as given.
base::Error no_matching_device_error(StreamDirection direction, std::string_view wanted);

// "no default {direction} device".
base::Error no_default_device_error(StreamDirection direction);

}  // namespace zarvi::voice
