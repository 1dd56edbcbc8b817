#pragma once

// One build of a device stream: a fresh ring, the data callback of the
// device's sample format and the error callback that sets the stream-failed
// flag.

#include <cstdint>
#include <memory>
#include <optional>

#include "zarvi/base/error.hpp"
#include "zarvi/base/sample_ring.hpp"
#include "zarvi/voice/audio_layer.hpp"
#include "zarvi/voice/shared_atomics.hpp"

namespace zarvi::voice::devices {

// The built stream, not yet started, and the ring end the engine uses.
template <class RingEnd>
struct BuiltStream {
    std::unique_ptr<AudioStream> stream;
    RingEnd ring_end;
};

base::Result<BuiltStream<base::SampleConsumer>> build_capture_stream(const DeviceConfig& config, AudioDevice& device,
                                                                     const SharedCounter& capture_overflows,
                                                                     const SharedFlag& stream_failed,
                                                                     std::optional<std::uint32_t> fixed_frames);

base::Result<BuiltStream<base::SampleProducer>> build_playback_stream(const DeviceConfig& config, AudioDevice& device,
                                                                      const SharedCounter& playback_underruns,
                                                                      const SharedFlag& stream_failed,
                                                                      std::optional<std::uint32_t> fixed_frames);

}  // namespace zarvi::voice::devices
