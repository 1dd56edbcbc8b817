#pragma once

#include <memory>

#include "devices/miniaudio/context_keeper.hpp"
#include "zarvi/base/error.hpp"
#include "zarvi/voice/audio_layer.hpp"

namespace zarvi::voice::devices {

// Where a stream goes: a device by id, or the system default (null id),
// which the stream then follows when it changes.
struct MiniaudioTarget {
    std::shared_ptr<ContextKeeper> keeper;
    // Where the device was found; a fresh context when its connection is gone.
    std::shared_ptr<MiniaudioContext> context;
    zma_direction direction = ZMA_CAPTURE;
    const zma_device_id* id = nullptr;
};

base::Result<std::unique_ptr<AudioStream>> build_miniaudio_input(const MiniaudioTarget& target,
                                                                 const StreamConfig& config, SampleFormat format,
                                                                 InputDataCallback data, StreamErrorCallback error);

base::Result<std::unique_ptr<AudioStream>> build_miniaudio_output(const MiniaudioTarget& target,
                                                                  const StreamConfig& config, SampleFormat format,
                                                                  OutputDataCallback data, StreamErrorCallback error);

}  // namespace zarvi::voice::devices
