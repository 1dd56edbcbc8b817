#pragma once

#include <cstdint>

#include "engine/worker_state.hpp"
#include "zarvi/base/error.hpp"

namespace zarvi::voice {

// Ring fill level below which another frame is mixed, in device samples.
std::uint32_t playback_threshold(std::uint32_t playback_target_ms, std::uint32_t playback_rate);

// Mixes, processes and queues frames until the playback ring holds at least
// the threshold. Fails only when the conversion fails.
base::Result<void> playback_step(WorkerState& state);

// One 48 kHz frame of every speaker's audio into `mix_buffer`, deafened and
// clipped; publishes the speakers' counters and the mix statistics. A packet
// that cannot be decoded is concealed like a lost one.
void mix_frame(WorkerState& state);

}  // namespace zarvi::voice
