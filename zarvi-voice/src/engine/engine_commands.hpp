#pragma once

#include "engine/worker_state.hpp"
#include "zarvi/base/error.hpp"

namespace zarvi::voice {

// Applies every queued command, in order, until none is waiting; a gone
// sending end is no error.
base::Result<void> apply_commands(WorkerState& state);

// Fails only when a replacement stream's rate cannot be converted; that
// stream is then closed.
base::Result<void> apply_command(WorkerState& state, EngineCommand command);

}  // namespace zarvi::voice
