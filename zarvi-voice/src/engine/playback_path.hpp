#pragma once

#include <chrono>
#include <cstdint>

#include "engine/worker_state.hpp"
#include "zarvi/base/error.hpp"

namespace zarvi::voice {

// Ring fill level below which another frame is mixed, in device samples.
std::uint32_t playback_threshold(std::uint32_t playback_target_ms, std::uint32_t playback_rate);

// One speaker's share of the frame whose mixing began at `now`, written to
// `out` with the samples after the decoded ones zeroed; false when the
// speaker adds nothing to this frame.
bool speaker_frame(SpeakerState& speaker, std::chrono::steady_clock::time_point now, Frame out);

// Mixes, processes and queues frames until the playback ring holds at least
// the threshold. Fails only when the conversion fails.
base::Result<void> playback_step(WorkerState& state);

// One 48 kHz frame of every speaker's audio into `mix_buffer`, deafened and
// clipped; publishes the speakers' counters and the mix statistics. A packet
// that cannot be decoded is concealed like a lost one. Gives the number of
// speakers heard in it.
std::uint32_t mix_frame(WorkerState& state);

}  // namespace zarvi::voice
