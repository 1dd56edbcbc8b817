#pragma once

// Opening the capture and playback streams of the chosen devices. The device
// thread and the engine exchange mono float samples only through a lock-free
// ring holding one second at the device rate; stream errors reach the session
// only through the stream-failed flag.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "zarvi/base/error.hpp"
#include "zarvi/base/sample_ring.hpp"
#include "zarvi/voice/audio_layer.hpp"
#include "zarvi/voice/shared_atomics.hpp"

namespace zarvi::voice {

// One running device stream; destroying it stops the stream.
template <class RingEnd>
struct StreamHandle {
    std::unique_ptr<AudioStream> stream;
    // The device's own name as the layer reports it.
    std::string device_name;
    // The fixed buffer size the device accepted; absent with its default size.
    std::optional<std::uint32_t> buffer_frames;
    RingEnd ring_end;
    SharedFlag stream_failed;
    std::uint32_t sample_rate = 0;
};

// The engine pops captured samples and pushes samples to play.
using CaptureStreamHandle = StreamHandle<base::SampleConsumer>;
using PlaybackStreamHandle = StreamHandle<base::SampleProducer>;

// Finds the input device, then makes up to three attempts 300 ms apart to
// build and start its stream, asking for a fixed buffer of `buffer_ms` when
// the device reports the sizes it accepts. Blocks the caller meanwhile, for
// at most about 3 s of waiting for the sound server in all; a server that
// does not answer in time ends the opening at once, without a retry.
base::Result<CaptureStreamHandle> open_capture_stream(AudioHost& host, const std::optional<std::string>& wanted,
                                                      std::uint32_t buffer_ms, SharedCounter capture_overflows);

base::Result<PlaybackStreamHandle> open_playback_stream(AudioHost& host, const std::optional<std::string>& wanted,
                                                        std::uint32_t buffer_ms, SharedCounter playback_underruns);

}  // namespace zarvi::voice
