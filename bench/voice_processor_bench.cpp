// The processing chain on one 20 ms frame with everything on: two render
// chunks and two capture halves, with the allocations per frame (the goal
// is none).
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <random>

#include "counting_allocator.hpp"
#include "engine/voice_processor.hpp"

namespace {

using zarvi::voice::NoiseSuppression;
using zarvi::voice::Processing;
using zarvi::voice::VoiceProcessor;

constexpr std::size_t kHalf = VoiceProcessor::kHalfFrame;
constexpr std::size_t kSignalHalves = 64;
constexpr std::size_t kEchoDelayHalves = 6;

void run_frames(benchmark::State& state, const Processing& settings) {
    VoiceProcessor processor(settings);
    processor.set_echo_delay_hint(45);
    // A tone sweep with noise as the far end; its echo plus other noise as
    // the microphone, so every part has work to do.
    std::mt19937 random(3);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    std::array<std::array<float, kHalf>, kSignalHalves> far{};
    for (std::size_t h = 0; h < kSignalHalves; ++h) {
        for (std::size_t i = 0; i < kHalf; ++i) {
            const float t = float(h * kHalf + i) / 48000.0f;
            far[h][i] = 0.3f * std::sin(6.2832f * (200.0f + 400.0f * t) * t) + noise(random);
        }
    }
    std::array<float, kHalf> near{};
    std::size_t half = 0;
    const auto before = zarvi::bench::allocation_count();
    for (auto _ : state) {
        for (int part = 0; part < 2; ++part, ++half) {
            processor.analyze_render_chunk(far[half % kSignalHalves]);
            const auto& echo = far[(half + kSignalHalves - kEchoDelayHalves) % kSignalHalves];
            for (std::size_t i = 0; i < kHalf; ++i) near[i] = 0.5f * echo[i] + noise(random);
            benchmark::DoNotOptimize(processor.process_capture_half(near));
        }
    }
    state.counters["allocs_per_op"] =
        benchmark::Counter(double(zarvi::bench::allocation_count() - before), benchmark::Counter::kAvgIterations);
}

void BM_ProcessFrameAllOn(benchmark::State& state) { run_frames(state, {true, NoiseSuppression::standard, true}); }

void BM_ProcessFrameStrong(benchmark::State& state) { run_frames(state, {true, NoiseSuppression::strong, true}); }

BENCHMARK(BM_ProcessFrameAllOn)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_ProcessFrameStrong)->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
