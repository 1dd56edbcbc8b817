#pragma once

#include <chrono>

#include "engine/worker_state.hpp"

namespace zarvi::voice {

inline constexpr std::chrono::seconds kProcessingStatsInterval{1};

// At most once a second, copies the echo canceller's delay and echo return
// loss enhancement into the statistics; a figure it does not report keeps
// its value. At the same pace the echo delay hint follows the latency that
// the sound server reports for the streams, which it learns only once they run.
void update_processing_stats(WorkerState& state, std::chrono::steady_clock::time_point now);

}  // namespace zarvi::voice
