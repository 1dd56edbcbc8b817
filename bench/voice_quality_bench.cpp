// The capture path's processing measured on speech spoken at build time and
// noise made with sox: one table of gain, echo and noise figures, each next
// to its goal. The gain figures stand beside the processing module's own
// gain control as the capture path used it before.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/peak_limiter.hpp"
#include "engine/voice_processor.hpp"
#include "quality/module_gain.hpp"
#include "quality/signals.hpp"

namespace {

using namespace zarvi::bench::quality;
using zarvi::voice::NoiseSuppression;
using zarvi::voice::Processing;
using zarvi::voice::VoiceProcessor;

// Halves per second, the unit of every per-half vector and window below. At 48 000 Hz with
// 480-sample halves this is 100.
constexpr std::size_t kSecond = kRate / kHalf;  // halves
// The hint the engine gives with both devices at 48 000 Hz and 10 ms buffers.
constexpr std::int32_t kDelayHintMs = 45;

// Goals.
constexpr double kTargetPeakDbfs = -5.0;  // 5 dB of headroom
// Each gain run must report this as its first gain, within 0.1 dB, at every input level.
constexpr double kInitialGainDb = 15.0;
// Checked on our own reported gain only: the largest difference between two halves a second apart,
// with 1e-9 of slack in the comparison.
constexpr double kMaxGainChangeDbPerSecond = 6.0;
// A ceiling on output rms wherever only noise comes in: the noise-alone gain rows and the noise
// that follows speech.
constexpr double kMaxOutputNoiseDbfs = -50.0;
// Echo return loss with the default processing: on a short path, and on the
// long ones of wireless or heavily buffered outputs.
constexpr double kMinShortPathReturnLossDb = 40.0;
// goal_return_loss_db matches this exactly, so of the tested delays only the 40 ms row is held to
// the short-path goal.
constexpr std::size_t kShortPathMs = 40;
constexpr double kMinLongPathReturnLossDb = 30.0;
// Delays at or above this, 150 and 250 ms among those tested, are held to the long-path goal.
constexpr std::size_t kLongPathFromMs = 150;
// Automatic volume takes no more than this from the echo return loss.
constexpr double kMaxAutoGainEchoCostDb = 3.0;
// Applied to the larger magnitude of the two near-end loss figures, so a rise in level fails just
// as a loss does.
constexpr double kMaxNearEndLossDb = 6.0;
// Noise after speech: down to the ceiling within this, while the quiet
// speech before it still reaches this peak.
constexpr std::size_t kNoiseSettleHalves = kSecond / 2;
// Measured from 3 s to 6 s of speech that peaks at -40 dBFS on input, so the gain must raise it by
// at least 14 dB.
constexpr double kMinQuietSpeechPeakDbfs = -26.0;
// A loud microphone under far-end speech ends this close to its gain with
// the far end silent.
constexpr double kMaxLoudGainGapDb = 3.0;
// Applies only to the strong setting at 5 dB input SNR.
constexpr double kMinStrongSnrGainDb = 10.0;

// Loaded once in main and read by every table. Tables loop and scale copies through looped_at_peak
// and never change these.
struct Sources {
    Signal near = load(ZARVI_BENCH_NEAR_SPEECH);
    Signal far = load(ZARVI_BENCH_FAR_SPEECH);
    Signal pink = load(ZARVI_BENCH_PINK_NOISE);
    Signal hum = load(ZARVI_BENCH_HUM);
};

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

// ---- Gain ----

struct GainRun {
    // Starts as a copy of the input and is processed in place, half by half.
    Signal out;
    std::vector<double> reported_gain_db;  // per half, ours only
};

// Echo cancellation and noise suppression settings as given, with automatic gain on. The input
// length must be a multiple of kHalf, as every caller's kHalves * kHalf is, or the last span would
// run past the end.
GainRun run_ours(const Signal& in) {
    VoiceProcessor processor({false, NoiseSuppression::standard, true});
    GainRun run{in, {}};
    for (std::size_t at = 0; at < in.size(); at += kHalf) {
        processor.process_capture_half(std::span<float, kHalf>(run.out.data() + at, kHalf));
        // Dereferencing is sound only because automatic gain is on here. With it off, gain_db() is
        // empty, as run_echo allows for.
        run.reported_gain_db.push_back(*processor.gain_db());
    }
    return run;
}

// The same halves through the module's gain. It reports no gain, so reported_gain_db stays empty
// and the table measures the module from outside.
GainRun run_module(const Signal& in) {
    ModuleGain module;
    GainRun run{in, {}};
    for (std::size_t at = 0; at < in.size(); at += kHalf) module.process(std::span<float>(run.out.data() + at, kHalf));
    return run;
}

// The gain seen from outside: output over input power on the active halves
// of each 100 ms.
std::vector<double> measured_gain_db(const Signal& in, const Signal& out, const std::vector<bool>& active) {
    // Ten halves make the 100 ms window.
    constexpr std::size_t kWindow = 10;
    std::vector<double> gains;
    // Only full windows count, so a trailing partial window is dropped. For example, 600 halves
    // give 60 windows.
    for (std::size_t first = 0; first + kWindow <= active.size(); first += kWindow) {
        const double in_power = mean_power(in, first, first + kWindow, active);
        // A window whose active input has no power repeats the last gain. Before any gain exists
        // it yields NaN, so leading silence reads as NaN and later gaps carry the previous value
        // forward.
        if (in_power == 0) {
            gains.push_back(gains.empty() ? NAN : gains.back());
            continue;
        }
        gains.push_back(to_db(mean_power(out, first, first + kWindow, active)) - to_db(in_power));
    }
    return gains;
}

// The largest change between two points `per` entries apart, NaN skipped.
double largest_change(const std::vector<double>& gains, std::size_t per) {
    // Starting at zero means that with no comparable pair the result is 0 rather than NaN.
    double largest = 0;
    // Example: with 60 windows and per = 10, windows 0 to 49 are each compared with the window ten
    // later.
    for (std::size_t i = 0; i + per < gains.size(); ++i) {
        if (std::isnan(gains[i]) || std::isnan(gains[i + per])) continue;
        largest = std::max(largest, std::fabs(gains[i + per] - gains[i]));
    }
    return largest;
}

// Counts samples whose magnitude is above full scale 1.0. A sample exactly at ±1.0 is not counted.
std::size_t clipped(const Signal& out) {
    return std::size_t(std::ranges::count_if(out, [](float s) { return std::fabs(s) > 1.0f; }));
}

void gain_table(const Sources& sources) {
    // Six seconds, with figures taken from 3 s so that the start-up adaptation is left out.
    constexpr std::size_t kHalves = 6 * kSecond;
    constexpr std::size_t kMeasureFrom = 3 * kSecond;
    std::printf("\nGAIN: speech at each input peak level, figures from 3 s to 6 s unless said\n");
    std::printf("target: speech peaks (the level a tenth of the active halves reach) at %.0f dBFS\n", kTargetPeakDbfs);
    std::printf("%-8s %-7s %10s %10s %10s %10s %12s %8s\n", "input", "gain", "peak out", "to target", "rms out",
                "start", "max dB/s", "clipped");
    std::size_t clipped_ours = 0;
    double worst_change_ours = 0;
    bool start_met = true;
    for (double level : {-50.0, -40.0, -30.0, -20.0, -10.0}) {
        const Signal in = looped_at_peak(sources.near, kHalves * kHalf, level);
        // Found on the input, so both gains are measured on the same halves.
        const auto active = active_halves(in);
        for (const bool ours : {true, false}) {
            const GainRun run = ours ? run_ours(in) : run_module(in);
            const double peak = speech_peak_dbfs(run.out, kMeasureFrom, kHalves, active);
            const double rms = to_db(mean_power(run.out, kMeasureFrom, kHalves, active));
            const auto gains = measured_gain_db(in, run.out, active);
            // The first 300 ms of speech.
            double start = NAN;
            // Takes the first window that is not NaN: the first 100 ms window that has active
            // input.
            for (double gain : gains)
                if (!std::isnan(gain)) {
                    start = gain;
                    break;
                }
            // Both figures are per second: ours compares its reported gains kSecond halves apart,
            // and the module compares 100 ms measured windows kSecond / 10 windows apart.
            const double change =
                ours ? largest_change(run.reported_gain_db, kSecond) : largest_change(gains, kSecond / 10);
            std::printf("%-8.0f %-7s %10.1f %+10.1f %10.1f %10.1f %12.2f %8zu\n", level, ours ? "ours" : "module", peak,
                        peak - kTargetPeakDbfs, rms, ours ? run.reported_gain_db.front() : start, change,
                        clipped(run.out));
            if (ours) {
                clipped_ours += clipped(run.out);
                worst_change_ours = std::max(worst_change_ours, change);
                // Has to hold at every level for the start goal to be met.
                start_met = start_met && std::fabs(run.reported_gain_db.front() - kInitialGainDb) < 0.1;
            }
        }
    }
    // The verdicts cover our gain only; the module's rows are shown for comparison.
    std::printf(
        "start gain %.0f dB: %s; change at most %.0f dB/s (ours, from its own gain): %.2f, %s; "
        "clipped samples 0: %zu, %s\n",
        kInitialGainDb, verdict(start_met), kMaxGainChangeDbPerSecond, worst_change_ours,
        verdict(worst_change_ours <= kMaxGainChangeDbPerSecond + 1e-9), clipped_ours, verdict(clipped_ours == 0));
    std::printf(
        "(the module's start is its measured gain over the first 100 ms of speech, its change over 100 ms "
        "windows a second apart)\n");

    std::printf("\nGAIN: noise alone, output rms in dBFS; goal at most %.0f dBFS\n", kMaxOutputNoiseDbfs);
    std::printf("%-6s %-8s %-7s %12s %12s %8s\n", "noise", "peak in", "gain", "first 1 s", "3 s to 6 s", "goal");
    // Pink noise and hum, each peaking at -60 and -45 dBFS. No activity mask is used, so every
    // half counts toward the rms.
    for (const bool pink : {true, false}) {
        for (double level : {-60.0, -45.0}) {
            const Signal in = looped_at_peak(pink ? sources.pink : sources.hum, kHalves * kHalf, level);
            for (const bool ours : {true, false}) {
                const GainRun run = ours ? run_ours(in) : run_module(in);
                const double first = to_db(mean_power(run.out, 0, kSecond));
                const double late = to_db(mean_power(run.out, kMeasureFrom, kHalves));
                // Only the 3 s to 6 s figure is judged. The first second is shown to expose the
                // gain while it adapts.
                std::printf("%-6s %-8.0f %-7s %12.1f %12.1f %8s\n", pink ? "pink" : "hum", level,
                            ours ? "ours" : "module", first, late, verdict(late <= kMaxOutputNoiseDbfs));
            }
        }
    }
}

// ---- Noise after quiet speech ----

void noise_after_speech_table(const Sources& sources) {
    constexpr std::size_t kHalves = 6 * kSecond;
    constexpr double kSpeechPeakDbfs = -40.0;
    constexpr double kNoisePeakDbfs = -45.0;
    const Signal speech = looped_at_peak(sources.near, kHalves * kHalf, kSpeechPeakDbfs);
    const Signal noise = looped_at_peak(sources.pink, kHalves * kHalf, kNoisePeakDbfs);
    // Six seconds of speech followed by six of noise, so the input is 12 s long. Only the first
    // kHalves halves are marked active.
    Signal in = speech;
    in.insert(in.end(), noise.begin(), noise.end());
    const auto active = active_halves(speech);
    std::printf("\nNOISE AFTER SPEECH: 6 s of speech peaking at %.0f dBFS, then pink noise peaking at %.0f dBFS\n",
                kSpeechPeakDbfs, kNoisePeakDbfs);
    std::printf(
        "goals: speech peaks out at least %.0f dBFS (3 s to 6 s); noise out at most %.0f dBFS from %.1f s after it "
        "starts\n",
        kMinQuietSpeechPeakDbfs, kMaxOutputNoiseDbfs, double(kNoiseSettleHalves) / double(kSecond));
    std::printf("%-7s %12s %8s %12s %14s %12s %8s\n", "gain", "speech peak", "goal", "noise 0-0.5", "noise 0.5-6 s",
                "noise 3-6 s", "goal");
    for (const bool ours : {true, false}) {
        const GainRun run = ours ? run_ours(in) : run_module(in);
        const double peak = speech_peak_dbfs(run.out, 3 * kSecond, kHalves, active);
        // The noise windows are offset by kHalves: its first half second, then from 0.5 s to its
        // end, then its last 3 s.
        const double first = to_db(mean_power(run.out, kHalves, kHalves + kNoiseSettleHalves));
        const double settled = to_db(mean_power(run.out, kHalves + kNoiseSettleHalves, 2 * kHalves));
        const double late = to_db(mean_power(run.out, kHalves + 3 * kSecond, 2 * kHalves));
        // Only the figure from 0.5 s on is judged against the noise ceiling.
        std::printf("%-7s %12.1f %8s %12.1f %14.1f %12.1f %8s\n", ours ? "ours" : "module", peak,
                    verdict(peak >= kMinQuietSpeechPeakDbfs), first, settled, late,
                    verdict(settled <= kMaxOutputNoiseDbfs));
    }
}

// ---- Echo ----

// A loudspeaker plays `far` (shown to the render side while cancellation
// is on) and the microphone hears its echo plus `near`. The chain is told
// the hint of 10 ms device buffers whatever the path: the rest of the path
// is as unseen as a loudspeaker's own buffering.
struct EchoRun {
    // The microphone signal, echo plus near, processed in place.
    Signal out;
    std::vector<double> gain_db;  // per half; empty with automatic gain off
};

// For each half the render chunk goes in before the capture half it belongs with, and only with
// cancellation on. far, echo and near must be equally long and a multiple of kHalf.
EchoRun run_echo(const Processing& settings, const Signal& far, const Signal& echo, const Signal& near) {
    VoiceProcessor processor(settings);
    processor.set_echo_delay_hint(kDelayHintMs);
    EchoRun run{Signal(far.size()), {}};
    for (std::size_t at = 0; at < far.size(); at += kHalf) {
        if (settings.echo_cancellation)
            processor.analyze_render_chunk(std::span<const float, kHalf>(far.data() + at, kHalf));
        for (std::size_t i = at; i < at + kHalf; ++i) run.out[i] = echo[i] + near[i];
        processor.process_capture_half(std::span<float, kHalf>(run.out.data() + at, kHalf));
        // Records a gain only while automatic gain is on, giving one entry per half or none.
        if (const auto gain = processor.gain_db()) run.gain_db.push_back(*gain);
    }
    return run;
}

// Shifts by the delay and scales by the level. At 48 000 Hz, 40 ms is 1920 samples. A level of -10
// dB gives a factor of about 0.316. The leading samples stay zero, and the far end's tail past the
// end is dropped.
Signal delayed(const Signal& far, std::size_t delay_ms, double level_db) {
    const std::size_t delay = delay_ms * kRate / 1000;
    const double factor = std::pow(10.0, level_db / 20.0);
    Signal echo(far.size());
    for (std::size_t i = delay; i < far.size(); ++i) echo[i] = float(factor * far[i - delay]);
    return echo;
}

// Delays with no goal (20 and 80 ms here) return NaN, which prints "-" in the goal column.
double goal_return_loss_db(std::size_t delay_ms) {
    if (delay_ms == kShortPathMs) return kMinShortPathReturnLossDb;
    if (delay_ms >= kLongPathFromMs) return kMinLongPathReturnLossDb;
    return NAN;
}

void echo_table(const Sources& sources) {
    // The far end talks throughout; the near end joins in at 8 s. Single
    // talk is measured from 4 s to 8 s, when the canceller has adapted.
    constexpr std::size_t kHalves = 14 * kSecond;
    constexpr std::size_t kNearFrom = 8 * kSecond;
    constexpr double kFarPeakDbfs = -6.0;
    constexpr double kNearPeakDbfs = -12.0;
    const Signal far = looped_at_peak(sources.far, kHalves * kHalf, kFarPeakDbfs);
    // The near end is zero until 8 s, then speech that runs to the end.
    Signal near(far.size());
    const Signal near_speech = looped_at_peak(sources.near, (kHalves - kNearFrom) * kHalf, kNearPeakDbfs);
    std::ranges::copy(near_speech, near.begin() + std::ptrdiff_t(kNearFrom * kHalf));
    const Signal silent(far.size());
    const auto near_active = active_halves(near);
    // Far-end single talk, from 4 s up to the near end's entry at 8 s.
    const auto far_single = halves_between(kHalves, 4 * kSecond, kNearFrom);

    std::printf(
        "\nECHO: far-end speech played and heard back over a path of the given delay and level; the chain is "
        "told %d ms\n",
        kDelayHintMs);
    std::printf(
        "echo return loss (ERL) = far-end level - sent level in far-end single talk; automatic gain (AG) on is the "
        "default\n");
    std::printf(
        "goals with AG on: ERL at least %.0f dB at %zu ms, at least %.0f dB from %zu ms; AG costs at most %.0f dB of "
        "ERL; near-end loss in double talk at most %.0f dB\n",
        kMinShortPathReturnLossDb, kShortPathMs, kMinLongPathReturnLossDb, kLongPathFromMs, kMaxAutoGainEchoCostDb,
        kMaxNearEndLossDb);
    std::printf("%-6s %-6s %9s %10s %9s %8s %10s %8s %10s %11s %10s %11s %8s\n", "path", "level", "no EC", "AG off",
                "AG on", "goal", "AG cost", "goal", "EC alone", "loss AG off", "near loss", "vs unplayed", "goal");
    // The first field turns cancellation on, the second sets suppression and the third sets
    // automatic gain. off keeps the gain but feeds no render, so its ERL is the echo left
    // unprocessed.
    const Processing on{true, NoiseSuppression::standard, true};
    const Processing gain_off{true, NoiseSuppression::standard, false};
    const Processing canceller_alone{true, NoiseSuppression::off, false};
    const Processing off{false, NoiseSuppression::standard, true};
    const double far_power = mean_power(far, 0, kHalves, far_single);
    // Far level minus sent level over the same single-talk halves. Example: a far end at -20 dB
    // and a sent level of -60 dB give 40 dB.
    const auto erl = [&](const Signal& sent) {
        return to_db(far_power) - to_db(mean_power(sent, 0, kHalves, far_single));
    };
    // Five delays at two echo levels. Each pair needs seven runs.
    for (std::size_t delay_ms : {20u, 40u, 80u, 150u, 250u}) {
        for (double level_db : {0.0, -10.0}) {
            const Signal echo = delayed(far, delay_ms, level_db);
            const EchoRun cancelled = run_echo(on, far, echo, near);
            const double erl_on = erl(cancelled.out);
            const EchoRun cancelled_gain_off = run_echo(gain_off, far, echo, near);
            const double erl_gain_off = erl(cancelled_gain_off.out);
            const double erl_off = erl(run_echo(off, far, echo, near).out);
            // No near end at all, so this is the echo the canceller leaves on its own.
            const double erl_alone = erl(run_echo(canceller_alone, far, echo, silent).out);
            // The far end is played and shown to the render side, but no echo reaches the
            // microphone. This is the near end's level without echo.
            const EchoRun alone = run_echo(on, far, silent, near);
            // Positive when the echo run sends less near-end level than the echo-free run.
            const double near_loss = to_db(mean_power(alone.out, kNearFrom, kHalves, near_active)) -
                                     to_db(mean_power(cancelled.out, kNearFrom, kHalves, near_active));
            // The same against the near end talking with nothing played at
            // all, so that the canceller and the gain treat it as alone.
            const EchoRun unplayed = run_echo(on, silent, silent, near);
            const double near_loss_unplayed = to_db(mean_power(unplayed.out, kNearFrom, kHalves, near_active)) -
                                              to_db(mean_power(cancelled.out, kNearFrom, kHalves, near_active));
            const EchoRun alone_gain_off = run_echo(gain_off, far, silent, near);
            const double near_loss_gain_off =
                to_db(mean_power(alone_gain_off.out, kNearFrom, kHalves, near_active)) -
                to_db(mean_power(cancelled_gain_off.out, kNearFrom, kHalves, near_active));
            const double goal = goal_return_loss_db(delay_ms);
            // Positive when turning the gain on costs return loss.
            const double cost = erl_gain_off - erl_on;
            const bool near_met = std::max(std::fabs(near_loss), std::fabs(near_loss_unplayed)) <= kMaxNearEndLossDb;
            // The ERL goal column is filled only at 0 dB echo level and a delay with a goal.
            std::printf("%-6zu %-6.0f %9.1f %10.1f %9.1f %8s %+10.1f %8s %10.1f %11.1f %10.1f %11.1f %8s\n", delay_ms,
                        level_db, erl_off, erl_gain_off, erl_on,
                        std::isnan(goal) || level_db != 0.0 ? "-" : verdict(erl_on >= goal), cost,
                        verdict(cost <= kMaxAutoGainEchoCostDb), erl_alone, near_loss_gain_off, near_loss,
                        near_loss_unplayed, verdict(near_met));
        }
    }
    std::printf(
        "(the path goals hold for the echo at full level; near loss: the sent level on the near-end talker's "
        "halves without echo minus with it, the far end played in both; vs unplayed: the same against the near end "
        "with nothing played; the residual echo counts as near-end level in both, which a projection onto the "
        "near end's own output found worth under 1 dB)\n");
}

// ---- A loud microphone while the far end talks ----

// Halves whose peak reaches the limiter's ceiling.
double limited_share(const Signal& out, std::size_t first, std::size_t last) {
    // A sample within 0.1% of the ceiling counts as reaching it.
    constexpr float kAtCeiling = 0.999f * float(zarvi::voice::PeakLimiter::kCeiling);
    std::size_t limited = 0;
    for (std::size_t half = first; half < last; ++half) {
        const auto samples = std::span(out).subspan(half * kHalf, kHalf);
        if (std::ranges::any_of(samples, [](float s) { return std::fabs(s) >= kAtCeiling; })) ++limited;
    }
    // The share of halves in [first, last) with any sample at the ceiling. last must exceed first.
    return double(limited) / double(last - first);
}

// The sounding halves of `speech` one after another: a far end that talks
// without a pause.
Signal without_pauses(const Signal& speech) {
    // The result holds only the active halves, so its length is a multiple of kHalf, and
    // looped_at_peak repeats it to fill the run.
    const auto active = active_halves(speech);
    Signal joined;
    for (std::size_t half = 0; half < active.size(); ++half) {
        if (active[half])
            joined.insert(joined.end(), speech.begin() + std::ptrdiff_t(half * kHalf),
                          speech.begin() + std::ptrdiff_t((half + 1) * kHalf));
    }
    return joined;
}

void loud_microphone_table(const Sources& sources) {
    constexpr std::size_t kHalves = 10 * kSecond;
    constexpr double kNearPeakDbfs = -3.0;
    constexpr double kFarPeakDbfs = -6.0;
    constexpr std::size_t kPathMs = 40;
    // A loudspeaker some way off: its echo 20 dB down.
    constexpr double kPathLevelDb = -20.0;
    const Signal near = looped_at_peak(sources.near, kHalves * kHalf, kNearPeakDbfs);
    const Signal far = looped_at_peak(without_pauses(sources.far), kHalves * kHalf, kFarPeakDbfs);
    const Signal silent(near.size());
    const Processing on{true, NoiseSuppression::standard, true};
    std::printf(
        "\nLOUD MICROPHONE: speech peaking at %.0f dBFS, the far end silent or talking without pauses over a %zu ms "
        "path at %.0f dB; default processing\n",
        kNearPeakDbfs, kPathMs, kPathLevelDb);
    std::printf("goal: the gain under far-end speech ends within %.0f dB of its value with the far end silent\n",
                kMaxLoudGainGapDb);
    std::printf("%-8s %10s %10s %10s %16s %8s\n", "far end", "gain 3 s", "gain 6 s", "gain 10 s", "limited 6-10 s",
                "goal");
    double silent_end = NAN;
    // The silent run comes first so that silent_end is set before the talking run is compared with
    // it.
    for (const bool talking : {false, true}) {
        const EchoRun run =
            talking ? run_echo(on, far, delayed(far, kPathMs, kPathLevelDb), near) : run_echo(on, silent, silent, near);
        // Needs automatic gain on, as in the on settings, so gain_db has one entry per half.
        const double end = run.gain_db.back();
        if (!talking) silent_end = end;
        // Index 3 * kSecond - 1 is the gain after the last half of the third second. The same
        // holds for 6 s, and the end is 10 s.
        std::printf("%-8s %10.1f %10.1f %10.1f %15.1f%% %8s\n", talking ? "talking" : "silent",
                    run.gain_db[3 * kSecond - 1], run.gain_db[6 * kSecond - 1], end,
                    100.0 * limited_share(run.out, 6 * kSecond, kHalves),
                    talking ? verdict(std::fabs(end - silent_end) <= kMaxLoudGainGapDb) : "-");
    }
}

// ---- Noise ----

// The SNR of speech in `signal` over the active halves, against the noise
// level of the halves from `from` on where the speech is silent, and was
// and will be for 30 ms: processing delays the speech and smears it.
double measured_snr_db(const Signal& signal, const std::vector<bool>& active, const std::vector<bool>& silent,
                       std::size_t from) {
    // Three halves of margin on each side.
    constexpr std::size_t kMargin = 3;
    std::vector<bool> quiet(active.size());
    // Halves before from + kMargin and within kMargin of the end stay unmarked, so they never
    // count as noise.
    for (std::size_t half = from + kMargin; half + kMargin < active.size(); ++half) {
        quiet[half] = std::all_of(silent.begin() + std::ptrdiff_t(half - kMargin),
                                  silent.begin() + std::ptrdiff_t(half + kMargin + 1), [](bool s) { return s; });
    }
    const double noise = mean_power(signal, 0, active.size(), quiet);
    // The noise power is taken out of the active power. The floor of 1e-30 keeps to_db away from
    // zero or a negative value when noise dominates.
    const double speech = mean_power(signal, 0, active.size(), active) - noise;
    return to_db(std::max(speech, 1e-30)) - to_db(noise);
}

void noise_table(const Sources& sources) {
    constexpr std::size_t kHalves = 12 * kSecond;
    constexpr std::size_t kSettle = 2 * kSecond;
    constexpr double kSpeechPeakDbfs = -12.0;
    const Signal clean = looped_at_peak(sources.near, kHalves * kHalf, kSpeechPeakDbfs);
    const auto active_all = active_halves(clean);
    std::vector<bool> active(active_all.size());
    // Speech in the first two seconds is left out, so adaptation does not count.
    for (std::size_t half = kSettle; half < kHalves; ++half) active[half] = active_all[half];
    const double speech_power = mean_power(clean, 0, kHalves, active);
    std::vector<bool> silent(active.size());
    // A half is silent only where the clean speech has exactly zero power.
    for (std::size_t half = 0; half < silent.size(); ++half) silent[half] = mean_power(clean, half, half + 1) == 0.0;

    std::printf("\nNOISE: speech in pink noise, automatic gain off; SNR over the speech's active halves\n");
    std::printf(
        "goal: \"strong\" gains at least %.0f dB at 5 dB SNR and keeps the speech (its correlation with the "
        "clean speech at least the noisy input's)\n",
        kMinStrongSnrGainDb);
    std::printf("%-6s %-9s %10s %10s %12s %12s %8s\n", "SNR in", "setting", "SNR out", "gained", "corr in", "corr out",
                "goal");
    for (double snr : {0.0, 5.0, 10.0}) {
        const Signal noise_at_one = looped_at_peak(sources.pink, clean.size(), 0.0);
        const double noise_power = mean_power(noise_at_one, 0, kHalves);
        // The amplitude factor that puts the noise snr dB below the speech. Example: speech power
        // 0.01, noise power 0.1 and snr 10 give sqrt(0.01) = 0.1, so the noise power becomes
        // 0.001, 10 dB down.
        const double scale = std::sqrt(speech_power / noise_power / std::pow(10.0, snr / 10.0));
        Signal noisy(clean.size());
        for (std::size_t i = 0; i < clean.size(); ++i) noisy[i] = clean[i] + float(scale * noise_at_one[i]);
        // Measured on the noisy mix the same way as the output, so the gain compares like with
        // like rather than with the nominal SNR.
        const double snr_in = measured_snr_db(noisy, active, silent, kSettle);
        const double correlation_in = correlation(clean, noisy, active);
        for (NoiseSuppression setting : {NoiseSuppression::standard, NoiseSuppression::strong}) {
            // Noise suppression alone: no cancellation and no automatic gain.
            VoiceProcessor processor({false, setting, false});
            Signal out = noisy;
            for (std::size_t at = 0; at < out.size(); at += kHalf)
                processor.process_capture_half(std::span<float, kHalf>(out.data() + at, kHalf));
            const double snr_out = measured_snr_db(out, active, silent, kSettle);
            const double correlation_out = correlation(clean, out, active);
            const bool strong = setting == NoiseSuppression::strong;
            const bool goal_applies = strong && snr == 5.0;
            // Requires both the SNR gain and a correlation with the clean speech no lower than the
            // input's. It is shown only where goal_applies.
            const bool met = snr_out - snr_in >= kMinStrongSnrGainDb && correlation_out >= correlation_in;
            std::printf("%-6.0f %-9s %10.1f %+10.1f %12.3f %12.3f %8s\n", snr, strong ? "strong" : "standard", snr_out,
                        snr_out - snr_in, correlation_in, correlation_out, goal_applies ? verdict(met) : "-");
        }
    }
}

}  // namespace

int main() {
    // The tables build their own processors and share only these sources, so each starts from
    // fresh state.
    const Sources sources;
    std::printf("VOICE PROCESSING QUALITY (48 kHz mono, 10 ms halves; processing module %s)\n",
                ZARVI_PROCESSING_MODULE_NAME);
    gain_table(sources);
    noise_after_speech_table(sources);
    echo_table(sources);
    loud_microphone_table(sources);
    noise_table(sources);
    return 0;
}
