#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "devices/miniaudio/miniaudio_shim.h"
#include "zarvi/base/error.hpp"

namespace zarvi::voice::devices {

// The endpoints of the sound server as its own change notifications keep
// them, so that a lookup need not list them afresh. The platform's watch
// (PulseAudio here; endpoint notifications on Windows) sits behind this.
class DeviceWatch {
public:
    struct Known {
        std::vector<zma_device_entry> entries;
        // Connections to the server lost before the one these came from.
        std::uint64_t losses = 0;
    };

    virtual ~DeviceWatch() = default;
    // The endpoints as listing would give them, in the same order, once every
    // change the server had announced before this call has been read in.
    // Nothing while that cannot be made sure (no connection to the server, a
    // change still being read): the caller then lists the devices itself.
    // An error when the server leaves the question unanswered (it is
    // stopped): a listing would wait for it too.
    virtual base::Result<std::optional<Known>> current() = 0;
    // Connections to the server lost so far.
    virtual std::uint64_t losses() = 0;
    // Whether the server has already left a request of `current` unanswered
    // for as long as `current` waits; asks the server nothing.
    virtual bool not_answering() = 0;
};

// A watch on the PulseAudio server that clients reach by default (pipewire-pulse
// too). It connects in the background and reconnects whenever the connection
// is lost, for as long as it lives.
std::unique_ptr<DeviceWatch> make_pulse_device_watch();

}  // namespace zarvi::voice::devices
