// The mouth-to-ear latency budget: a two-member call through the local
// voice server on a private PulseAudio server at 48 kHz, each stage's time
// from the instants the code marks, beside what the design fixes for it,
// and the delay measured on the audio itself. Run under
// scripts/pulse-test-server run (make bench does).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "call_rig.hpp"
#include "mouth_to_ear.hpp"
#include "pulse_support.hpp"
#include "stage_times.hpp"
#include "trace/latency_trace.hpp"
#include "zarvi/voice/miniaudio_host.hpp"

namespace zarvi::bench {
namespace {

using namespace std::chrono_literals;

// Each call gets a fresh server, trace and pair of members. Their samples are pooled when the
// budget is printed.
constexpr int kCalls = 3;
constexpr unsigned kPauseMs = 1500;
constexpr unsigned kTailMs = 1000;
constexpr auto kSettle = 1s;
constexpr auto kStatsPoll = 20ms;
constexpr auto kLinkThreadsEnd = 300ms;
// The trace holds up to 2^20 events per call.
constexpr std::size_t kTraceEvents = std::size_t(1) << 20;

// What the design fixes, in ms: the device buffers, the 20 ms frame and
// Opus's look-ahead, a jitter target of one frame, the playback ring topped
// up to 15 ms plus one frame.
constexpr double kDeviceBufferMs = 10;
constexpr double kOpusLookaheadMs = 6.5;
constexpr double kFrameMs = 20;
// 2 x 10 + 20 + 6.5 + 20 + 15 = 81.5 ms. The high end adds one more 20 ms frame for the ring
// top-up, which gives 101.5 ms, the range printed beside the measured mouth-to-ear row.
constexpr double kFixedLowMs = 2 * kDeviceBufferMs + kFrameMs + kOpusLookaheadMs + kFrameMs + 15;
constexpr double kFixedHighMs = kFixedLowMs + 20;
// The goal is a median of at most the fixed average plus 5: (81.5 + 101.5) / 2 + 5 = 96.5 ms.
constexpr double kGoalMarginMs = 5;
constexpr double kSpurtSpreadGoalMs = 20;

struct Spread {
    double median = 0, low = 0, high = 0;  // median, 5th and 95th percentiles
};

// The vector is taken by value, so sorting leaves the caller's copy alone, and an empty input
// gives all zeros. Each percentile is the value at index q*(n-1) rounded half up: with 11 values,
// p5 is index 1, the median index 5 and p95 index 10.
Spread spread(std::vector<double> values) {
    if (values.empty()) return {};
    std::sort(values.begin(), values.end());
    auto at = [&](double q) { return values[std::size_t(q * double(values.size() - 1) + 0.5)]; };
    return {at(0.5), at(0.05), at(0.95)};
}

struct CallResult {
    std::vector<double> spurts_ms;
    StageTimes stages;
    std::vector<double> jitter_target_ms;  // while B heard A
    // Glitches of both members over the whole call.
    std::uint64_t playback_underruns = 0;
    std::uint64_t capture_overflows = 0;
};

// Both members' counters are added into the same totals, read once after the recording.
void add_glitches(CallResult& result, const voice::EngineStats& stats) {
    result.playback_underruns += stats.playback_underruns->load();
    result.capture_overflows += stats.capture_overflows->load();
}

// The trace is installed before anyone joins, so every mark of the call lands in it. The inner
// scope destroys the members and then the server before the trace is uninstalled and read.
base::Result<CallResult> run_call(voice::AudioHost& host, const std::vector<float>& speech) {
    voice::latency::Trace trace(kTraceEvents);
    voice::latency::install(&trace);
    CallResult result;
    {
        devserver::testing::TestServer server;
        // A hears itself on lat-mic-a (probe's left) and plays into lat-speaker-a, which is not
        // recorded. B plays into lat-ear, probe's right channel, so what B hears is what gets
        // measured.
        auto a = join_call(server, host, "ann", kMicA, kSpeakerA);
        if (!a) return std::unexpected(std::move(a.error()).context("member A"));
        auto b = join_call(server, host, "bob", kMicB, kEar);
        if (!b) return std::unexpected(std::move(b.error()).context("member B"));
        std::this_thread::sleep_for(kSettle);
        std::atomic<bool> done{false};
        // Samples B's jitter target every 20 ms, but only while B reports an active speaker, to
        // fill the "while hearing" row. The main thread does not touch jitter_target_ms until
        // after join.
        std::thread poll([&] {
            while (!done.load()) {
                if (b->engine.stats->active_speakers.load() > 0)
                    result.jitter_target_ms.push_back(double(b->engine.stats->jitter_target_ms.load()));
                std::this_thread::sleep_for(kStatsPoll);
            }
        });
        auto recording = speak_and_record(speech, kTailMs);
        // The thread is stopped and joined before any return. Destroying a joinable std::thread
        // would terminate the program, and the lambda refers to locals of this scope.
        done.store(true);
        poll.join();
        if (!recording) return std::unexpected(std::move(recording.error()));
        // The recording is interleaved mouth/ear stereo, which is what spurt_delays_ms expects.
        result.spurts_ms = spurt_delays_ms(*recording);
        add_glitches(result, *a->engine.stats);
        add_glitches(result, *b->engine.stats);
    }
    voice::latency::install(nullptr);
    // The link threads are not waited for by the engine: give them time to
    // see their link closed before the trace is read.
    std::this_thread::sleep_for(kLinkThreadsEnd);
    // The trace is read only after the pause, with the hook already removed.
    result.stages = stage_times(trace.events());
    return result;
}

// The columns are the stage, the design's fixed value as text, the median, p5, p95, and the number
// of samples.
void print_row(const char* name, const char* fixed, const Spread& s, std::size_t count) {
    std::printf("  %-44s %-14s %7.1f %7.1f %7.1f %7zu\n", name, fixed, s.median, s.low, s.high, count);
}

// Pools every call's samples for each row before taking percentiles. Each percentile therefore
// spans all calls rather than averaging per-call figures.
void print_budget(const std::vector<CallResult>& calls) {
    static const char* const kNames[kStageCount] = {
        "capture callback -> engine read (ring)", "engine read -> whole frame", "processing and encoding",
        "send -> receive (relay on loopback)",    "jitter buffer wait",         "decode, mix -> playback ring",
        "playback ring -> playback callback",
    };
    // These texts run in parallel with kNames, indexed by Stage.
    static const char* const kFixed[kStageCount] = {"0-2 (sleep)",  "20 (frame)", "-",    "-",
                                                    "20 (1 frame)", "-",          "15-35"};
    std::array<std::vector<double>, kStageCount> stages;
    std::vector<double> passes, spurts, targets, callback_late, arrival_late;
    for (const CallResult& call : calls) {
        for (std::size_t i = 0; i < kStageCount; ++i)
            stages[i].insert(stages[i].end(), call.stages.ms[i].begin(), call.stages.ms[i].end());
        passes.insert(passes.end(), call.stages.pass_interval_ms.begin(), call.stages.pass_interval_ms.end());
        spurts.insert(spurts.end(), call.spurts_ms.begin(), call.spurts_ms.end());
        targets.insert(targets.end(), call.jitter_target_ms.begin(), call.jitter_target_ms.end());
        callback_late.insert(callback_late.end(), call.stages.callback_lateness_ms.begin(),
                             call.stages.callback_lateness_ms.end());
        arrival_late.insert(arrival_late.end(), call.stages.arrival_lateness_ms.begin(),
                            call.stages.arrival_lateness_ms.end());
    }
    std::printf("\nMouth-to-ear latency budget: two members through the local voice server, PulseAudio, 48 kHz\n");
    std::printf("  %-44s %-14s %7s %7s %7s %7s\n", "stage (ms)", "fixed", "median", "p5", "p95", "count");
    double stage_sum = 0;
    for (std::size_t i = 0; i < kStageCount; ++i) {
        const Spread s = spread(stages[i]);
        // The sum of the stage medians is used to work out what the traced stages do not cover.
        stage_sum += s.median;
        print_row(kNames[i], kFixed[i], s, stages[i].size());
    }
    const Spread heard = spread(spurts);
    // The rest is the heard median minus the stage medians minus the 6.5 ms look-ahead. For
    // example, heard 95 and stages 60 leave 28.5 ms, which is put down to the device buffers and
    // the server. Only its median is printed.
    const Spread rest{heard.median - stage_sum - kOpusLookaheadMs, 0, 0};
    std::printf("  %-44s %-14s %7.1f %7s %7s\n", "Opus look-ahead (algorithmic)", "6.5", kOpusLookaheadMs, "", "");
    std::printf("  %-44s %-14s %7.1f %7s %7s\n", "device buffers and server, both ends (rest)", "20 (2 x 10)",
                rest.median, "", "");
    print_row("mouth to ear, per talk spurt (on the audio)", "81.5-101.5", heard, spurts.size());
    std::printf("\n");
    print_row("engine pass interval", "2 + pass", spread(passes), passes.size());
    print_row("capture callback lateness (vs best)", "0", spread(callback_late), callback_late.size());
    print_row("arrival lateness (what the estimator sees)", "< 5 for 97%", spread(arrival_late), arrival_late.size());
    print_row("jitter target while hearing", "20", spread(targets), targets.size());
    for (std::size_t c = 0; c < calls.size(); ++c) {
        std::printf("  call %zu, talk spurts (ms):", c + 1);
        for (double d : calls[c].spurts_ms) std::printf(" %.0f", d);
        // On an empty list, minmax_element returns end for both, so the spread is left out for a
        // call where no spurt was aligned.
        const auto [lo, hi] = std::minmax_element(calls[c].spurts_ms.begin(), calls[c].spurts_ms.end());
        if (lo != calls[c].spurts_ms.end()) std::printf("  (spread %.0f)", *hi - *lo);
        std::printf("; glitches, both members: %llu playback underruns, %llu capture overflows (goal 0)\n",
                    static_cast<unsigned long long>(calls[c].playback_underruns),
                    static_cast<unsigned long long>(calls[c].capture_overflows));
    }
    // The goal line is only printed. It does not change main's exit status.
    const double fixed_average = (kFixedLowMs + kFixedHighMs) / 2;
    std::printf(
        "  goal: median within %.0f of the fixed average %.1f (at most %.1f): %.1f; every call's spurts "
        "within %.0f\n",
        kGoalMarginMs, fixed_average, fixed_average + kGoalMarginMs, heard.median, kSpurtSpreadGoalMs);
}

}  // namespace
}  // namespace zarvi::bench

// Skipping for lack of PulseAudio exits 0, while any later failure exits 1. The speech is
// synthesized once and one audio host is shared by every call.
int main() {
    using namespace zarvi;
    if (auto reason = voice::pulse::unavailable_reason()) {
        std::printf("latency budget skipped: %s\n", reason->c_str());
        return 0;
    }
    if (auto loaded = bench::load_probe_devices(); !loaded) {
        std::fprintf(stderr, "latency budget: %s\n", loaded.error().to_string().c_str());
        return 1;
    }
    auto speech = bench::talk_spurts(bench::kPauseMs);
    if (!speech) {
        std::fprintf(stderr, "latency budget: %s\n", speech.error().to_string().c_str());
        return 1;
    }
    auto host = voice::make_miniaudio_host();
    std::vector<bench::CallResult> calls;
    for (int c = 0; c < bench::kCalls; ++c) {
        auto call = bench::run_call(*host, *speech);
        if (!call) {
            std::fprintf(stderr, "latency budget: %s\n", call.error().to_string().c_str());
            return 1;
        }
        calls.push_back(std::move(*call));
    }
    bench::print_budget(calls);
    return 0;
}
