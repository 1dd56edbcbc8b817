// The voice activity gate's two hooks on one 20 ms frame, with the
// allocations per frame (the goal is none).
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "counting_allocator.hpp"
#include "zarvi/voice/voice_gate.hpp"

namespace {

constexpr std::size_t kFrame = 960;

// Allocations since before are divided by the iteration count through kAvgIterations, so 0 means
// none in steady use.
void report_allocations(benchmark::State& state, std::uint64_t before) {
    state.counters["allocs_per_op"] =
        benchmark::Counter(double(zarvi::bench::allocation_count() - before), benchmark::Counter::kAvgIterations);
}

void BM_GateCaptureFrame(benchmark::State& state) {
    zarvi::voice::VoiceGate gate(std::make_shared<zarvi::voice::VoiceFlags>());
    std::vector<float> frame(kFrame);
    // A sine of amplitude 0.1 with a period of about 48 samples, so the frame is not silent.
    for (std::size_t i = 0; i < kFrame; ++i) frame[i] = 0.1f * std::sin(float(i) * 0.13f);
    const auto before = zarvi::bench::allocation_count();
    float probability = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(gate.gate_capture_frame(frame, probability));
        // The probability steps by 0.3 and wraps to 0 once it passes 0.9, so the gate sees both
        // low and high values across iterations.
        probability = probability > 0.9f ? 0.0f : probability + 0.3f;
    }
    report_allocations(state, before);
}

void BM_SilenceIfDeafened(benchmark::State& state) {
    auto flags = std::make_shared<zarvi::voice::VoiceFlags>();
    // Deafened is set before the gate is built, so every iteration takes the silencing path on a
    // non-zero frame.
    flags->deafened = true;
    const zarvi::voice::VoiceGate gate(flags);
    std::vector<float> frame(kFrame, 0.5f);
    const auto before = zarvi::bench::allocation_count();
    for (auto _ : state) {
        gate.silence_if_deafened(frame);
        benchmark::DoNotOptimize(frame.data());
    }
    report_allocations(state, before);
}

// Three repetitions, with only their aggregates reported.
BENCHMARK(BM_GateCaptureFrame)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_SilenceIfDeafened)->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
