#pragma once

#include <chrono>

#include "engine/worker_state.hpp"

namespace zarvi::voice {

inline constexpr std::chrono::milliseconds kPassSleep{2};

// The body of "voice-worker": passes until the stop flag is seen (then the
// open talk spurt is closed) or a step fails (then one line goes to
// standard error). The caller releases the state afterwards.
void engine_loop(WorkerState& state);

}  // namespace zarvi::voice
