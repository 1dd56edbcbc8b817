#pragma once

// The time each captured frame spent in each stage of the audio path, from
// the instants the code marked (trace/latency_trace.hpp): the frames
// that member A sent and member B played.

#include <array>
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "trace/latency_trace.hpp"

namespace zarvi::bench {

enum Stage : std::size_t {
    kCaptureRing,   // capture callback to the engine taking the frame's first sample
    kFrameFill,     // that read to the frame being whole
    kEncode,        // processing and encoding, up to the send
    kNetwork,       // send to receive, through the relay
    kJitterWait,    // arrival to being taken for the mix
    kMixToRing,     // decoding, mixing, conversion, into the playback ring
    kPlaybackRing,  // playback ring to the callback that takes the frame's first sample
    kStageCount,
};

struct StageTimes {
    // Milliseconds per frame, for each stage.
    std::array<std::vector<double>, kStageCount> ms;
    // Intervals between the starts of A's engine passes.
    std::vector<double> pass_interval_ms;
    // How much later than in the call's best case, against the sender's
    // sample clock, each frame reached the capture callback and the
    // receiver: the jitter that the receiver's delay estimate sees.
    std::vector<double> callback_lateness_ms;
    std::vector<double> arrival_lateness_ms;
};

StageTimes stage_times(std::span<const voice::latency::Event> events);

}  // namespace zarvi::bench
