/*
 * Runs passes on the worker thread, sleeping kPassSleep between them, until the stop flag is set
 * or a pass fails.
 */
#include "engine/engine_loop.hpp"

#include <cstdio>
#include <string>
#include <thread>

#include "engine/capture_path.hpp"
#include "engine/engine_pass.hpp"
#include "trace/latency_trace.hpp"

namespace zarvi::voice {
namespace {

void report_stop(const base::Error& error) {
    const std::string line = "voice worker stopped: " + error.to_string() + "\n";
    std::fputs(line.c_str(), stderr);
}

}  // namespace

void engine_loop(WorkerState& state) {
    while (!state.stop_flag->load(std::memory_order_acquire)) {
        auto passed = run_pass(state);
        // Marked even for a failed pass.
        latency::mark(latency::Mark::PassEnd, state.capture.ring_end.ring_id(), 0);
        if (!passed) {
            report_stop(passed.error());
            // On failure no end marker is sent, and the gate alone ends the speech.
            if (state.gate) state.gate->end_speech();
            return;
        }
        std::this_thread::sleep_for(kPassSleep);
    }
    // Only a stop-flag exit closes an open talk spurt.
    if (state.talking) {
        if (auto closed = send_end_marker(state); !closed) report_stop(closed.error());
    }
}

}  // namespace zarvi::voice
