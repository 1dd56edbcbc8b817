/*
 * Drives one engine pass over the shared WorkerState by calling each path's step in turn. It also
 * files received packets by speaker.
 */
#include "engine/engine_pass.hpp"

#include "engine/capture_path.hpp"
#include "engine/engine_commands.hpp"
#include "engine/playback_path.hpp"
#include "engine/processing_stats.hpp"
#include "trace/latency_trace.hpp"

namespace zarvi::voice {

void receive_step(WorkerState& state) {
    state.transport->drain_received(state.received);
    // A single timestamp serves the whole pass: it dates every packet filed and decides which
    // speakers went silent.
    const auto pass_time = std::chrono::steady_clock::now();
    for (const ReceivedAudio& packet : state.received) {
        file_packet(state.speakers, packet, pass_time, state.jitter_min_frames, state.jitter_max_frames);
    }
    // Cleared but not freed, so the reserved capacity is reused on the next pass.
    state.received.clear();
    remove_silent_speakers(state.speakers, pass_time);
}

base::Result<void> run_pass(WorkerState& state) {
    latency::mark(latency::Mark::PassStart, state.capture.ring_end.ring_id(), 0);
    if (auto applied = apply_commands(state); !applied) return applied;
    if (auto captured = capture_step(state); !captured) return captured;
    update_processing_stats(state, std::chrono::steady_clock::now());
    receive_step(state);
    if (auto played = playback_step(state); !played) return played;
    // Stored only when the transport has a measurement, so the last known value stays until then.
    if (const auto rtt = state.transport->last_rtt())
        state.stats->rtt_us.store(std::uint64_t(rtt->count()), std::memory_order_relaxed);
    return {};
}

}  // namespace zarvi::voice
