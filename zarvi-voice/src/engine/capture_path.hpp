#pragma once

#include "engine/worker_state.hpp"
#include "zarvi/base/error.hpp"

namespace zarvi::voice {

// 100 ms of processed capture audio between input peak publications.
inline constexpr std::uint64_t kPeakWindowSamples = 4800;

// Reads everything the capture ring holds, converts it to 48 kHz and sends
// each whole 20 ms frame; the rest waits in the accumulator.
base::Result<void> capture_step(WorkerState& state);

// One frame through processing, peak, gate and transmission; the timestamp
// advances whether or not the frame was sent.
base::Result<void> capture_frame(WorkerState& state, Frame frame);

// The frame's voice probability from its two halves': the larger of the
// second and the first raised to at least 0, where a NaN first counts as 0
// and a NaN second leaves the first.
float frame_voice_probability(float first, float second);

// Sends the end marker that closes the open talk spurt.
base::Result<void> send_end_marker(WorkerState& state);

}  // namespace zarvi::voice
