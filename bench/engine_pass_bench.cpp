// One steady engine pass, as "voice-worker" runs it every 20 ms of audio:
// a captured frame processed, encoded and sent, and a frame mixed
// from two speakers' packets, decoded, converted and queued for the device.
// Gives the cost per pass and the allocations per pass (the goal is none),
// with devices at the engine's rate and at 44.1 kHz (converted both ways).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "counting_allocator.hpp"
#include "engine/engine_build.hpp"
#include "engine/engine_pass.hpp"
#include "engine/engine_support.hpp"

namespace {

using namespace zarvi::voice;

constexpr std::size_t kFrame = 960;
constexpr std::uint32_t kFramesPerSecond = 50;
constexpr std::int64_t kDeviceRates[] = {48000, 44100};
// Every jitter slot has then held every packet size of the cycle, so its
// payload buffer no longer grows.
constexpr int kWarmUpPasses = 64 * 50;
constexpr int kPasses = 2000;
constexpr std::uint32_t kSpeakers[] = {11, 22};

// Sends nowhere and hands out packets prepared before the measurement, so
// that only the engine's own allocations count.
class PreparedTransport final : public VoiceTransport {
public:
    explicit PreparedTransport(std::deque<ReceivedAudio>* incoming) : incoming_(incoming) {}
    zarvi::base::Result<void> send_packet(const OutgoingAudio& audio) override {
        benchmark::DoNotOptimize(audio.payload.data());
        return {};
    }
    void drain_received(std::vector<ReceivedAudio>& out) override {
        for (std::size_t i = 0; i < std::size(kSpeakers) && !incoming_->empty(); ++i) {
            out.push_back(std::move(incoming_->front()));
            incoming_->pop_front();
        }
    }
    std::optional<std::chrono::microseconds> last_rtt() const override { return std::chrono::microseconds(30000); }

private:
    std::deque<ReceivedAudio>* incoming_;
};

void run(benchmark::State& state, std::optional<Processing> processing) {
    const auto device_rate = std::uint32_t(state.range(0));
    const std::size_t device_frame = device_rate / kFramesPerSecond;
    const auto packets = testing::encode_frames(testing::tone(kFrame * kFramesPerSecond, 0.3f));
    // One second of the microphone at its own rate.
    const auto speech = testing::tone(device_frame * kFramesPerSecond, 0.3f);
    std::deque<ReceivedAudio> incoming;
    for (int pass = 0; pass < kWarmUpPasses + kPasses; ++pass) {
        for (std::uint32_t source : kSpeakers) {
            const auto seq = std::uint16_t(pass);
            incoming.push_back(testing::received(source, seq, packets[std::size_t(pass) % packets.size()]));
        }
    }

    auto host = testing::two_device_host(device_rate, device_rate);
    // No gate: every frame is encoded and sent, the pass's dearest case.
    auto built = build_engine(*host, EngineConfig{.processing = processing},
                              std::make_unique<PreparedTransport>(&incoming), std::nullopt);
    if (!built) {
        state.SkipWithError(built.error().to_string().c_str());
        return;
    }
    WorkerState& engine = built->state;
    auto& mic = testing::stream_of(*host, testing::kCaptureDevice);
    auto& speaker = testing::stream_of(*host, testing::kPlaybackDevice);
    std::vector<float> played(device_frame);
    auto pass = [&](const std::vector<float>& captured, std::size_t offset) {
        mic.deliver(std::span<const float>(captured.data() + offset, device_frame));
        if (!run_pass(engine)) return false;
        speaker.fill(std::span<float>(played));
        return true;
    };
    for (int i = 0; i < kWarmUpPasses; ++i) {
        if (!pass(speech, std::size_t(i) % kFramesPerSecond * device_frame)) {
            state.SkipWithError("a warm-up pass failed");
            return;
        }
    }

    const auto sent_before = engine.stats->packets_sent.load();
    const auto allocations_before = zarvi::bench::allocation_count();
    int i = 0;
    for (auto _ : state) {
        if (!pass(speech, std::size_t(i++) % kFramesPerSecond * device_frame)) {
            state.SkipWithError("a pass failed");
            return;
        }
    }
    state.counters["allocs_per_pass"] = benchmark::Counter(
        double(zarvi::bench::allocation_count() - allocations_before), benchmark::Counter::kAvgIterations);
    state.counters["sent_per_pass"] =
        benchmark::Counter(double(engine.stats->packets_sent.load() - sent_before), benchmark::Counter::kAvgIterations);
    state.counters["speakers"] = double(engine.stats->active_speakers.load());
}

void BM_PassWithoutProcessing(benchmark::State& state) { run(state, std::nullopt); }
void BM_PassWithProcessing(benchmark::State& state) { run(state, Processing{}); }

void device_rates(benchmark::internal::Benchmark* b) {
    b->ArgName("device_hz")->Iterations(kPasses);
    for (std::int64_t rate : kDeviceRates) b->Arg(rate);
}

BENCHMARK(BM_PassWithoutProcessing)->Name("engine_pass/two_speakers/no_processing")->Apply(device_rates);
BENCHMARK(BM_PassWithProcessing)->Name("engine_pass/two_speakers/processing")->Apply(device_rates);

}  // namespace

BENCHMARK_MAIN();
