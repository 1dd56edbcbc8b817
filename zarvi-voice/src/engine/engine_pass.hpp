#pragma once

#include "engine/worker_state.hpp"
#include "zarvi/base/error.hpp"

namespace zarvi::voice {

// Files everything the transport received into the speakers' buffers and
// forgets speakers silent for 30 s.
void receive_step(WorkerState& state);

// One pass of the engine without its closing sleep: commands, capture,
// processing statistics, receive, playback, round-trip time. The first
// failing step ends the pass.
base::Result<void> run_pass(WorkerState& state);

}  // namespace zarvi::voice
