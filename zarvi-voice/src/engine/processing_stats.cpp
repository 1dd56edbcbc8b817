/*
 * Refreshes the echo delay hint and republishes the canceller's figures at most once per interval;
 * the median delay is preferred, and the current delay is used only when no median is reported.
 */
#include "engine/processing_stats.hpp"

#include "engine/echo_delay.hpp"

namespace zarvi::voice {

void update_processing_stats(WorkerState& state, std::chrono::steady_clock::time_point now) {
    if (!state.processor || now - state.last_stats_update < kProcessingStatsInterval) return;
    state.last_stats_update = now;
    refresh_echo_delay_hint(state);
    const VoiceProcessor::EchoStats echo = state.processor->echo_stats();
    if (const auto delay = echo.median_delay_ms ? echo.median_delay_ms : echo.delay_ms)
        state.stats->echo_delay_ms.store(static_cast<std::uint32_t>(*delay), std::memory_order_relaxed);
    if (echo.erle_db) state.stats->echo_erle_db.store(static_cast<float>(*echo.erle_db), std::memory_order_relaxed);
}

}  // namespace zarvi::voice
