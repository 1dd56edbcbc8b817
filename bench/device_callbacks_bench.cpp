// The capture and playback data callbacks on 10 ms of stereo audio at 48 kHz
// in each handled format, called as the device thread calls them, with the
// engine's side of the ring and the allocations per call.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "counting_allocator.hpp"
#include "zarvi/voice/testing/stream_rig.hpp"

namespace {

using namespace zarvi::voice;

// 480 frames is 10 ms at 48 kHz.
constexpr std::size_t kFrames = 480;
constexpr std::uint16_t kChannels = 2;

void report(benchmark::State& state, std::uint64_t allocations_before) {
    // kAvgIterations divides the total allocations by the iteration count, giving allocations per
    // call.
    state.counters["allocs_per_call"] = benchmark::Counter(
        double(zarvi::bench::allocation_count() - allocations_before), benchmark::Counter::kAvgIterations);
    state.counters["frames"] = double(kFrames);
}

template <class Sample>
void BM_Capture(benchmark::State& state) {
    auto rig = testing::capture_rig(testing::format_of<Sample>(), kChannels);
    std::vector<Sample> input(kFrames * kChannels);
    // Values 0 to 99 fit every sample type benchmarked, signed or unsigned.
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<Sample>(i % 100);
    std::vector<float> engine(kFrames);
    auto& stream = rig.stream();
    // The count is taken after the rig and the buffers are built, so only allocations inside the
    // loop are counted.
    const auto before = zarvi::bench::allocation_count();
    for (auto _ : state) {
        stream.deliver(std::span<const Sample>(input));
        // Popping each call drains what deliver pushed, so the ring does not fill across
        // iterations.
        rig.handle.ring_end.pop(engine);
        benchmark::DoNotOptimize(engine.data());
    }
    report(state, before);
}

template <class Sample>
void BM_Playback(benchmark::State& state) {
    auto rig = testing::playback_rig(testing::format_of<Sample>(), kChannels);
    std::vector<float> engine(kFrames);
    // A sine at amplitude 0.5 stays inside the range of every format.
    for (std::size_t i = 0; i < engine.size(); ++i) engine[i] = std::sin(float(i) * 0.05f) * 0.5f;
    std::vector<Sample> output(kFrames * kChannels);
    auto& stream = rig.stream();
    const auto before = zarvi::bench::allocation_count();
    for (auto _ : state) {
        // Pushing first gives fill a full 480 frames to read.
        rig.handle.ring_end.push(std::span<const float>(engine));
        stream.fill(std::span<Sample>(output));
        benchmark::DoNotOptimize(output.data());
    }
    report(state, before);
    // A nonzero counter after the loop marks the run as failed rather than reporting its timing.
    if (rig.counter->load() != 0) state.SkipWithError("the playback ring ran dry");
}

// One registration per sample format, each under its own name.
BENCHMARK(BM_Capture<float>)->Name("capture_10ms_stereo/F32");
BENCHMARK(BM_Capture<std::int32_t>)->Name("capture_10ms_stereo/I32");
BENCHMARK(BM_Capture<std::int16_t>)->Name("capture_10ms_stereo/I16");
BENCHMARK(BM_Capture<std::uint16_t>)->Name("capture_10ms_stereo/U16");
BENCHMARK(BM_Playback<float>)->Name("playback_10ms_stereo/F32");
BENCHMARK(BM_Playback<std::int32_t>)->Name("playback_10ms_stereo/I32");
BENCHMARK(BM_Playback<std::int16_t>)->Name("playback_10ms_stereo/I16");
BENCHMARK(BM_Playback<std::uint16_t>)->Name("playback_10ms_stereo/U16");

}  // namespace

BENCHMARK_MAIN();
