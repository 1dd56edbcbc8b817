#pragma once

#include "engine/worker_state.hpp"
#include "zarvi/base/error.hpp"

namespace zarvi::voice {

// Applies every queued command, in order, until none is waiting; a gone
// sending end is no error. A replacement for which the releaser has no free
// slot waits for a later pass, and so do the commands behind it.
base::Result<void> apply_commands(WorkerState& state);

// Fails only when a replacement stream's rate cannot be converted; that
// stream is then closed. A replacement hands the stream it retires (or the
// one it refused) to the releaser, which must have room for it.
base::Result<void> apply_command(WorkerState& state, EngineCommand command);

}  // namespace zarvi::voice
