// The capture path's processing measured on speech spoken at build time and
// noise made with sox: one table of gain, echo and noise figures, each next
// to its goal. The gain figures stand beside the processing module's own
// gain control as the capture path used it before.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/voice_processor.hpp"
#include "quality/module_gain.hpp"
#include "quality/signals.hpp"

namespace {

using namespace zarvi::bench::quality;
using zarvi::voice::NoiseSuppression;
using zarvi::voice::Processing;
using zarvi::voice::VoiceProcessor;

constexpr std::size_t kSecond = kRate / kHalf;  // halves
// The hint the engine gives with both devices at 48 000 Hz and 10 ms buffers.
constexpr std::int32_t kDelayHintMs = 45;

// Goals.
constexpr double kTargetPeakDbfs = -5.0;  // 5 dB of headroom
constexpr double kInitialGainDb = 15.0;
constexpr double kMaxGainChangeDbPerSecond = 6.0;
constexpr double kMaxOutputNoiseDbfs = -50.0;
constexpr double kMinEchoReturnLossDb = 30.0;
constexpr double kMaxNearEndLossDb = 6.0;
constexpr double kMinStrongSnrGainDb = 10.0;

struct Sources {
    Signal near = load(ZARVI_BENCH_NEAR_SPEECH);
    Signal far = load(ZARVI_BENCH_FAR_SPEECH);
    Signal pink = load(ZARVI_BENCH_PINK_NOISE);
    Signal hum = load(ZARVI_BENCH_HUM);
};

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

// ---- Gain ----

struct GainRun {
    Signal out;
    std::vector<double> reported_gain_db;  // per half, ours only
};

GainRun run_ours(const Signal& in) {
    VoiceProcessor processor({false, NoiseSuppression::standard, true});
    GainRun run{in, {}};
    for (std::size_t at = 0; at < in.size(); at += kHalf) {
        processor.process_capture_half(std::span<float, kHalf>(run.out.data() + at, kHalf));
        run.reported_gain_db.push_back(*processor.gain_db());
    }
    return run;
}

GainRun run_module(const Signal& in) {
    ModuleGain module;
    GainRun run{in, {}};
    for (std::size_t at = 0; at < in.size(); at += kHalf) module.process(std::span<float>(run.out.data() + at, kHalf));
    return run;
}

// The gain seen from outside: output over input power on the active halves
// of each 100 ms.
std::vector<double> measured_gain_db(const Signal& in, const Signal& out, const std::vector<bool>& active) {
    constexpr std::size_t kWindow = 10;
    std::vector<double> gains;
    for (std::size_t first = 0; first + kWindow <= active.size(); first += kWindow) {
        const double in_power = mean_power(in, first, first + kWindow, active);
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
    double largest = 0;
    for (std::size_t i = 0; i + per < gains.size(); ++i) {
        if (std::isnan(gains[i]) || std::isnan(gains[i + per])) continue;
        largest = std::max(largest, std::fabs(gains[i + per] - gains[i]));
    }
    return largest;
}

std::size_t clipped(const Signal& out) {
    return std::size_t(std::ranges::count_if(out, [](float s) { return std::fabs(s) > 1.0f; }));
}

void gain_table(const Sources& sources) {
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
        const auto active = active_halves(in);
        for (const bool ours : {true, false}) {
            const GainRun run = ours ? run_ours(in) : run_module(in);
            const double peak = speech_peak_dbfs(run.out, kMeasureFrom, kHalves, active);
            const double rms = to_db(mean_power(run.out, kMeasureFrom, kHalves, active));
            const auto gains = measured_gain_db(in, run.out, active);
            // The first 300 ms of speech.
            double start = NAN;
            for (double gain : gains)
                if (!std::isnan(gain)) {
                    start = gain;
                    break;
                }
            const double change =
                ours ? largest_change(run.reported_gain_db, kSecond) : largest_change(gains, kSecond / 10);
            std::printf("%-8.0f %-7s %10.1f %+10.1f %10.1f %10.1f %12.2f %8zu\n", level, ours ? "ours" : "module", peak,
                        peak - kTargetPeakDbfs, rms, ours ? run.reported_gain_db.front() : start, change,
                        clipped(run.out));
            if (ours) {
                clipped_ours += clipped(run.out);
                worst_change_ours = std::max(worst_change_ours, change);
                start_met = start_met && std::fabs(run.reported_gain_db.front() - kInitialGainDb) < 0.1;
            }
        }
    }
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
    {
        // Quiet speech first, so the gain has risen when the noise comes.
        const Signal speech = looped_at_peak(sources.near, kHalves * kHalf, -40.0);
        const Signal noise = looped_at_peak(sources.pink, kHalves * kHalf, -45.0);
        Signal in = speech;
        in.insert(in.end(), noise.begin(), noise.end());
        for (const bool ours : {true, false}) {
            const GainRun run = ours ? run_ours(in) : run_module(in);
            const double first = to_db(mean_power(run.out, kHalves, kHalves + kSecond));
            const double late = to_db(mean_power(run.out, kHalves + kMeasureFrom, 2 * kHalves));
            std::printf("%-6s %-8.0f %-7s %12.1f %12.1f %8s   (after 6 s of speech peaking at -40 dBFS)\n", "pink",
                        -45.0, ours ? "ours" : "module", first, late, verdict(late <= kMaxOutputNoiseDbfs));
        }
    }
    for (const bool pink : {true, false}) {
        for (double level : {-60.0, -45.0}) {
            const Signal in = looped_at_peak(pink ? sources.pink : sources.hum, kHalves * kHalf, level);
            for (const bool ours : {true, false}) {
                const GainRun run = ours ? run_ours(in) : run_module(in);
                const double first = to_db(mean_power(run.out, 0, kSecond));
                const double late = to_db(mean_power(run.out, kMeasureFrom, kHalves));
                std::printf("%-6s %-8.0f %-7s %12.1f %12.1f %8s\n", pink ? "pink" : "hum", level,
                            ours ? "ours" : "module", first, late, verdict(late <= kMaxOutputNoiseDbfs));
            }
        }
    }
}

// ---- Echo ----

// A loudspeaker plays `far` (shown to the render side while cancellation
// is on) and the microphone hears its echo plus `near`.
Signal run_echo(const Processing& settings, const Signal& far, const Signal& echo, const Signal& near) {
    VoiceProcessor processor(settings);
    processor.set_echo_delay_hint(kDelayHintMs);
    Signal out(far.size());
    for (std::size_t at = 0; at < far.size(); at += kHalf) {
        if (settings.echo_cancellation)
            processor.analyze_render_chunk(std::span<const float, kHalf>(far.data() + at, kHalf));
        for (std::size_t i = at; i < at + kHalf; ++i) out[i] = echo[i] + near[i];
        processor.process_capture_half(std::span<float, kHalf>(out.data() + at, kHalf));
    }
    return out;
}

void echo_table(const Sources& sources) {
    // The far end talks throughout; the near end joins in at 8 s. Single
    // talk is measured from 4 s to 8 s, when the canceller has adapted.
    constexpr std::size_t kHalves = 14 * kSecond;
    constexpr std::size_t kNearFrom = 8 * kSecond;
    constexpr double kFarPeakDbfs = -6.0;
    constexpr double kNearPeakDbfs = -12.0;
    const Signal far = looped_at_peak(sources.far, kHalves * kHalf, kFarPeakDbfs);
    Signal near(far.size());
    const Signal near_speech = looped_at_peak(sources.near, (kHalves - kNearFrom) * kHalf, kNearPeakDbfs);
    std::ranges::copy(near_speech, near.begin() + std::ptrdiff_t(kNearFrom * kHalf));
    const Signal silent(far.size());
    const auto near_active = active_halves(near);
    const auto far_single = halves_between(kHalves, 4 * kSecond, kNearFrom);

    std::printf(
        "\nECHO: far-end speech played and heard back; default processing (standard suppression, "
        "automatic gain)\n");
    std::printf(
        "echo return loss = far-end level - sent level in single talk; goal at least %.0f dB with "
        "cancellation; near-end loss in double talk goal at most %.0f dB\n",
        kMinEchoReturnLossDb, kMaxNearEndLossDb);
    std::printf("%-6s %-6s %10s %10s %8s %14s %12s %8s\n", "delay", "level", "ERL off", "ERL on", "goal",
                "ERL canceller", "near loss", "goal");
    const Processing on{true, NoiseSuppression::standard, true};
    const Processing canceller_alone{true, NoiseSuppression::off, false};
    const Processing off{false, NoiseSuppression::standard, true};
    const double far_power = mean_power(far, 0, kHalves, far_single);
    for (std::size_t delay_ms : {20u, 60u, 150u}) {
        for (double level_db : {0.0, -10.0}) {
            const std::size_t delay = delay_ms * kRate / 1000;
            const double factor = std::pow(10.0, level_db / 20.0);
            Signal echo(far.size());
            for (std::size_t i = delay; i < far.size(); ++i) echo[i] = float(factor * far[i - delay]);
            const Signal cancelled = run_echo(on, far, echo, near);
            const Signal uncancelled = run_echo(off, far, echo, near);
            const Signal alone = run_echo(on, far, silent, near);
            const Signal bare = run_echo(canceller_alone, far, echo, silent);
            const double erl_on = to_db(far_power) - to_db(mean_power(cancelled, 0, kHalves, far_single));
            const double erl_off = to_db(far_power) - to_db(mean_power(uncancelled, 0, kHalves, far_single));
            const double near_loss = to_db(mean_power(alone, kNearFrom, kHalves, near_active)) -
                                     to_db(mean_power(cancelled, kNearFrom, kHalves, near_active));
            const double erl_bare = to_db(far_power) - to_db(mean_power(bare, 0, kHalves, far_single));
            std::printf("%-6zu %-6.0f %10.1f %10.1f %8s %14.1f %12.1f %8s\n", delay_ms, level_db, erl_off, erl_on,
                        verdict(erl_on >= kMinEchoReturnLossDb), erl_bare, near_loss,
                        verdict(std::fabs(near_loss) <= kMaxNearEndLossDb));
        }
    }
    std::printf(
        "(near loss: the sent level on the near-end talker's halves without echo minus with it; the "
        "residual echo counts as near-end level, so it flatters double talk a little)\n");
}

// ---- Noise ----

// The SNR of speech in `signal` over the active halves, against the noise
// level of the halves from `from` on where the speech is silent, and was
// and will be for 30 ms: processing delays the speech and smears it.
double measured_snr_db(const Signal& signal, const std::vector<bool>& active, const std::vector<bool>& silent,
                       std::size_t from) {
    constexpr std::size_t kMargin = 3;
    std::vector<bool> quiet(active.size());
    for (std::size_t half = from + kMargin; half + kMargin < active.size(); ++half) {
        quiet[half] = std::all_of(silent.begin() + std::ptrdiff_t(half - kMargin),
                                  silent.begin() + std::ptrdiff_t(half + kMargin + 1), [](bool s) { return s; });
    }
    const double noise = mean_power(signal, 0, active.size(), quiet);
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
    for (std::size_t half = kSettle; half < kHalves; ++half) active[half] = active_all[half];
    const double speech_power = mean_power(clean, 0, kHalves, active);
    std::vector<bool> silent(active.size());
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
        const double scale = std::sqrt(speech_power / noise_power / std::pow(10.0, snr / 10.0));
        Signal noisy(clean.size());
        for (std::size_t i = 0; i < clean.size(); ++i) noisy[i] = clean[i] + float(scale * noise_at_one[i]);
        const double snr_in = measured_snr_db(noisy, active, silent, kSettle);
        const double correlation_in = correlation(clean, noisy, active);
        for (NoiseSuppression setting : {NoiseSuppression::standard, NoiseSuppression::strong}) {
            VoiceProcessor processor({false, setting, false});
            Signal out = noisy;
            for (std::size_t at = 0; at < out.size(); at += kHalf)
                processor.process_capture_half(std::span<float, kHalf>(out.data() + at, kHalf));
            const double snr_out = measured_snr_db(out, active, silent, kSettle);
            const double correlation_out = correlation(clean, out, active);
            const bool strong = setting == NoiseSuppression::strong;
            const bool goal_applies = strong && snr == 5.0;
            const bool met = snr_out - snr_in >= kMinStrongSnrGainDb && correlation_out >= correlation_in;
            std::printf("%-6.0f %-9s %10.1f %+10.1f %12.3f %12.3f %8s\n", snr, strong ? "strong" : "standard", snr_out,
                        snr_out - snr_in, correlation_in, correlation_out, goal_applies ? verdict(met) : "-");
        }
    }
}

}  // namespace

int main() {
    const Sources sources;
    std::printf("VOICE PROCESSING QUALITY (48 kHz mono, 10 ms halves)\n");
    gain_table(sources);
    echo_table(sources);
    noise_table(sources);
    return 0;
}
