// What a device switch costs the running engine on a private PulseAudio (or
// PipeWire) server: the longest engine pass while the microphone and the
// output are switched back and forth, as the session's device check does,
// and the playback underruns the switches leave, beside a stretch of the same
// length without switches. Run under scripts/pulse-test-server run (make
// bench does).

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine_support.hpp"
#include "pulse_support.hpp"
#include "zarvi/voice/engine.hpp"
#include "trace/latency_trace.hpp"
#include "zarvi/voice/miniaudio_host.hpp"

namespace zarvi::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The switch loop alternates microphone and output, so 8 per direction makes 16 switches, and the
// quiet stretch is sized from the same count so that both stretches last equally long.
constexpr int kSwitchesPerDirection = 8;
// Time after each switch for the old stream to go and the new one to settle.
constexpr auto kSwitchSettle = 600ms;
// The engine runs this long before anything is measured, so passes and underruns from start-up
// fall outside both the quiet stretch and the switch windows.
constexpr auto kWarmUp = 2s;
// Used for the engine's starting streams and for every replacement stream opened in a switch, so
// both sides of each switch use equal buffers; it is also printed in the report heading.
constexpr std::uint32_t kDeviceBufferMs = 10;
// A pass of this many milliseconds or more counts as missing the goal in figures_between; the
// printed "< 5" and "5 ms or more" labels assume this value.
constexpr double kPassGoalMs = 5.0;
// Room for 2^21 trace events, which must hold every pass mark from start-up to the last switch
// window, because the marks are read only after the engine handle is emptied.
constexpr std::size_t kTraceEvents = std::size_t(1) << 21;

// The starting config uses index 0 of each list, and each switch flips the index with XOR, so
// every switch goes to the device not in use: mic-b, mic-a, mic-b and so on.
const char* const kMics[] = {"switch-mic-a", "switch-mic-b"};
const char* const kSpeakers[] = {"switch-speaker-a", "switch-speaker-b"};

// Two null sinks serve as speakers, and two remapped sources that both read micfeed.monitor serve
// as microphones, so either microphone carries the same feed; nothing here unloads them.
const char* const kLoads[] = {
    "module-null-sink sink_name=switch-speaker-a rate=48000 norewinds=1 "
    "sink_properties=device.description=switch-speaker-a",
    "module-null-sink sink_name=switch-speaker-b rate=48000 norewinds=1 "
    "sink_properties=device.description=switch-speaker-b",
    "module-remap-source source_name=switch-mic-a master=micfeed.monitor "
    "source_properties=device.description=switch-mic-a",
    "module-remap-source source_name=switch-mic-b master=micfeed.monitor "
    "source_properties=device.description=switch-mic-b",
};

// Loads the modules in list order and returns the first pactl error; modules loaded before a
// failure stay loaded.
base::Result<void> load_devices() {
    for (const char* load : kLoads) {
        if (auto loaded = voice::pulse::run(std::string("pactl load-module ") + load); !loaded)
            return std::unexpected(std::move(loaded.error()));
    }
    return {};
}

// Fractional milliseconds; the result is negative when to is before from.
double ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// One engine pass, from its start mark to its end mark.
struct Pass {
    Clock::time_point start;
    double ms = 0;
};

// Events must be in time order. A second PassStart before any PassEnd replaces the first, so the
// pass is timed from its later start, and a PassEnd with no open start is dropped.
std::vector<Pass> passes_of(std::span<const voice::latency::Event> events) {
    std::vector<Pass> passes;
    std::optional<Clock::time_point> started;
    for (const auto& e : events) {
        if (e.mark == voice::latency::Mark::PassStart) started = e.at;
        if (e.mark == voice::latency::Mark::PassEnd && started) {
            passes.push_back({*started, ms_between(*started, e.at)});
            started.reset();
        }
    }
    return passes;
}

// The passes that began in [from, to): the longest and how many missed the goal.
struct PassFigures {
    double longest_ms = 0;
    std::size_t over_goal = 0;
    std::size_t count = 0;
};

// Passes are picked by start time in the half-open range, so a pass starting exactly at to falls
// outside it, and a long pass that began just before a switch stays out of that switch's window.
// With no passes in range, every figure is 0.
PassFigures figures_between(const std::vector<Pass>& passes, Clock::time_point from, Clock::time_point to) {
    PassFigures f;
    for (const Pass& p : passes) {
        if (p.start < from || p.start >= to) continue;
        ++f.count;
        f.longest_ms = std::max(f.longest_ms, p.ms);
        // Uses >=, so a pass of exactly 5.0 ms counts as over the goal.
        if (p.ms >= kPassGoalMs) ++f.over_goal;
    }
    return f;
}

// One switch: its side, target device, the instant the command was sent, the time spent opening
// the stream before that, and the underruns counted during the settle sleep after it.
struct SwitchWindow {
    bool capture = false;
    const char* to = nullptr;
    Clock::time_point sent;
    double open_ms = 0;
    std::uint64_t underruns = 0;
};

// Hands a stream opened on the bench's thread, as the session's device check
// opens it, to the engine; gives the instant it was sent.
template <class Command, class Stream>
base::Result<Clock::time_point> hand_over(voice::EngineHandle& engine, base::Result<Stream> stream) {
    // A failed open returns its own error, and no command is sent.
    if (!stream) return std::unexpected(std::move(stream.error()));
    // Taken after the open and just before the send, so open_ms covers only the open and each
    // window starts at the hand-over.
    const auto sent = Clock::now();
    // A false return from send is reported as the engine having stopped.
    if (!engine.commands.send(Command{std::move(*stream)})) return base::fail("the engine stopped");
    return sent;
}

// Steps in order: skip check, module loading, engine start with the trace installed, warm-up,
// quiet stretch, switches, then the handle is emptied, the trace is uninstalled, and the events
// are analysed.
int run() {
    // With no usable server the bench prints a skip and returns 0, so a missing server is not
    // reported as a failure.
    if (auto reason = voice::pulse::unavailable_reason()) {
        std::printf("device switch bench skipped: %s\n", reason->c_str());
        return 0;
    }
    if (auto loaded = load_devices(); !loaded) {
        std::fprintf(stderr, "device switch bench: %s\n", loaded.error().to_string().c_str());
        return 1;
    }
    auto host = voice::make_miniaudio_host();
    auto log = std::make_shared<voice::testing::TransportLog>();
    voice::EngineConfig config;
    config.input_name = kMics[0];
    config.output_name = kSpeakers[0];
    config.device_buffer_ms = kDeviceBufferMs;
    config.processing = voice::Processing{};
    // Installed before the engine starts so that its first passes are recorded; it is uninstalled
    // only after the engine handle is emptied.
    voice::latency::Trace trace(kTraceEvents);
    voice::latency::install(&trace);
    auto engine = voice::start_voice_engine(*host, config, std::make_unique<voice::testing::FakeTransport>(log),
                                            voice::VoiceGate(std::make_shared<voice::VoiceFlags>()));
    if (!engine) {
        std::fprintf(stderr, "device switch bench: %s\n", engine.error().to_string().c_str());
        return 1;
    }
    // References into the engine's counters; they are read only while the handle still holds the
    // engine.
    const auto& underruns = *engine->stats->playback_underruns;
    const auto& overflows = *engine->stats->capture_overflows;
    std::this_thread::sleep_for(kWarmUp);

    // A stretch without switches, as long as the switches take.
    const auto switching_length = kSwitchSettle * (2 * kSwitchesPerDirection);
    const auto steady_from = Clock::now();
    const std::uint64_t steady_underruns_before = underruns.load();
    std::this_thread::sleep_for(switching_length);
    // The counters only grow, so the difference is the number of underruns inside the stretch.
    const std::uint64_t steady_underruns = underruns.load() - steady_underruns_before;
    const auto steady_to = Clock::now();

    std::vector<SwitchWindow> windows;
    const std::uint64_t overflows_before = overflows.load();
    std::size_t mic = 0, speaker = 0;
    for (int i = 0; i < 2 * kSwitchesPerDirection; ++i) {
        // Even i switches the microphone and odd i the output, so the two kinds alternate,
        // starting with the microphone.
        const bool capture = i % 2 == 0;
        // The flip is applied before indexing: on the first pass mic goes from 0 to 1, giving
        // switch-mic-b, and on the third it goes back to switch-mic-a.
        const char* name = capture ? kMics[mic ^= 1] : kSpeakers[speaker ^= 1];
        SwitchWindow w{.capture = capture, .to = name};
        const auto opening = Clock::now();
        // The new stream is opened on this thread and passed inside a Replace command. It is given
        // the engine's own counter, so its overflows or underruns land in the stats read here.
        auto sent = w.capture ? hand_over<voice::ReplaceCapture>(
                                    *engine, voice::open_capture_stream(*host, name, kDeviceBufferMs,
                                                                        engine->stats->capture_overflows))
                              : hand_over<voice::ReplacePlayback>(
                                    *engine, voice::open_playback_stream(*host, name, kDeviceBufferMs,
                                                                         engine->stats->playback_underruns));
        if (!sent) {
            std::fprintf(stderr, "device switch bench: %s\n", sent.error().to_string().c_str());
            return 1;
        }
        w.sent = *sent;
        w.open_ms = ms_between(opening, w.sent);
        // Underruns are counted after microphone switches too, since playback can run dry while
        // the capture stream is replaced.
        const std::uint64_t before = underruns.load();
        std::this_thread::sleep_for(kSwitchSettle);
        w.underruns = underruns.load() - before;
        windows.push_back(w);
    }
    // Capture overflows are kept as a total over all switches, not per window.
    const std::uint64_t switch_overflows = overflows.load() - overflows_before;
    *engine = voice::EngineHandle();
    // Uninstalled only after the handle is emptied; the events are read afterwards.
    voice::latency::install(nullptr);

    // All passes since start-up are paired once; each figures_between call then filters them by
    // start time.
    const auto passes = passes_of(trace.events());
    const PassFigures steady = figures_between(passes, steady_from, steady_to);
    PassFigures capture_switches, playback_switches;
    std::uint64_t switch_underruns = 0;
    std::size_t switches_with_underrun = 0;
    std::printf("\nDevice switches on a running engine (%s, %u ms device buffers, default processing)\n",
                voice::pulse::server_kind().c_str(), kDeviceBufferMs);
    std::printf("  %-10s %-18s %10s %14s %10s\n", "switch", "to", "open (ms)", "longest pass", "underruns");
    for (const SwitchWindow& w : windows) {
        // Each window is one settle period from the send instant. The next send comes only after
        // the sleep and the next open, so windows never overlap, and passes during an open belong
        // to no switch.
        const PassFigures f = figures_between(passes, w.sent, w.sent + kSwitchSettle);
        // Per side, the longest pass is a maximum over that side's windows, while the over-goal
        // and pass counts are sums.
        PassFigures& total = w.capture ? capture_switches : playback_switches;
        total.longest_ms = std::max(total.longest_ms, f.longest_ms);
        total.over_goal += f.over_goal;
        total.count += f.count;
        switch_underruns += w.underruns;
        if (w.underruns > 0) ++switches_with_underrun;
        std::printf("  %-10s %-18s %10.1f %11.2f ms %10llu\n", w.capture ? "microphone" : "output", w.to, w.open_ms,
                    f.longest_ms, static_cast<unsigned long long>(w.underruns));
    }
    std::printf("\n  %-52s %10s %10s\n", "measure", "figure", "goal");
    std::printf("  %-52s %10.2f %10s\n", "longest engine pass, no switch (ms)", steady.longest_ms, "-");
    std::printf("  %-52s %10.2f %10s\n", "longest engine pass after a microphone switch (ms)",
                capture_switches.longest_ms, "< 5");
    std::printf("  %-52s %10.2f %10s\n", "longest engine pass after an output switch (ms)",
                playback_switches.longest_ms, "< 5");
    std::printf("  %-52s %10zu %10s\n", "engine passes of 5 ms or more, no switch", steady.over_goal, "-");
    std::printf("  %-52s %10zu %10s\n", "engine passes of 5 ms or more after switches",
                capture_switches.over_goal + playback_switches.over_goal, "0");
    std::printf("  %-52s %10llu %10s\n", "playback underruns, no switch (same length)",
                static_cast<unsigned long long>(steady_underruns), "-");
    std::printf("  %-52s %10llu %10s\n", "playback underruns after switches",
                static_cast<unsigned long long>(switch_underruns), "0");
    // Prints as a fraction of all switches, e.g. "3/16".
    std::printf("  %-52s %7zu/%-2zu %10s\n", "switches followed by a playback underrun", switches_with_underrun,
                windows.size(), "0");
    std::printf("  %-52s %10llu %10s\n", "capture ring overflows during switches",
                static_cast<unsigned long long>(switch_overflows), "0");
    return 0;
}

}  // namespace
}  // namespace zarvi::bench

int main() { return zarvi::bench::run(); }
