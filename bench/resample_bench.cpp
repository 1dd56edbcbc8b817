// Our FFT rate converter against speexdsp (quality 5) and soxr (HQ), all fed
// the same 10 ms chunks, for the device rates the engine meets: delay, CPU
// per chunk, 1 kHz SINAD, pass-band flatness up to 0.9 of the lower Nyquist
// frequency, the worst alias or image, and our allocations per chunk.
#include <soxr.h>
#include <speex/speex_resampler.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <functional>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "counting_allocator.hpp"
#include "resample/resampler.hpp"

namespace {

using Samples = std::vector<float>;

// One converter under test, fed exactly one 10 ms chunk per call.
class Converter {
public:
    // process appends this chunk's output to out and never clears it. The measures rely on out
    // growing across calls.
    virtual ~Converter() = default;
    virtual void process(std::span<const float> chunk, Samples& out) = 0;
};

class OurConverter final : public Converter {
public:
    OurConverter(std::uint32_t in, std::uint32_t out) : resampler_(*zarvi::voice::new_resampler(in, out)) {}
    void process(std::span<const float> chunk, Samples& out) override {
        // A failed conversion aborts the whole bench, so no row rests on one.
        if (!zarvi::voice::resample_block(resampler_, chunk, out)) std::abort();
    }

private:
    zarvi::voice::Resampler resampler_;
};

class SpeexConverter final : public Converter {
public:
    // speexdsp's quality scale runs from 0 to 10.
    static constexpr int kQuality = 5;
    SpeexConverter(std::uint32_t in, std::uint32_t out) {
        int error = 0;
        state_ = speex_resampler_init(1, in, out, kQuality, &error);
        if (state_ == nullptr) std::abort();
        // Room for a second of output, about a hundred times what one 10 ms chunk yields.
        scratch_.resize(out);
    }
    ~SpeexConverter() override { speex_resampler_destroy(state_); }
    void process(std::span<const float> chunk, Samples& out) override {
        spx_uint32_t in_len = spx_uint32_t(chunk.size());
        spx_uint32_t out_len = spx_uint32_t(scratch_.size());
        // speexdsp rewrites in_len and out_len to the counts consumed and written, and only
        // out_len samples are appended.
        speex_resampler_process_float(state_, 0, chunk.data(), &in_len, scratch_.data(), &out_len);
        out.insert(out.end(), scratch_.begin(), scratch_.begin() + out_len);
    }

private:
    SpeexResamplerState* state_ = nullptr;
    Samples scratch_;
};

class SoxrConverter final : public Converter {
public:
    SoxrConverter(std::uint32_t in, std::uint32_t out) {
        soxr_error_t error = nullptr;
        // Interleaved float32 in and out, one channel.
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
        state_ = soxr_create(in, out, 1, &error, &io, &quality, nullptr);
        if (error != nullptr) std::abort();
        scratch_.resize(out);
    }
    ~SoxrConverter() override { soxr_delete(state_); }
    void process(std::span<const float> chunk, Samples& out) override {
        std::size_t used = 0;
        std::size_t made = 0;
        // made can fall short of the chunk's share while soxr holds samples back. measure_delay_ms
        // counts that shortfall as lag.
        soxr_process(state_, chunk.data(), chunk.size(), &used, scratch_.data(), scratch_.size(), &made);
        out.insert(out.end(), scratch_.begin(), scratch_.begin() + std::ptrdiff_t(made));
    }

private:
    soxr_t state_ = nullptr;
    Samples scratch_;
};

// make builds a fresh converter, so each measurement starts from clean filter state.
struct Maker {
    const char* name;
    std::function<std::unique_ptr<Converter>(std::uint32_t, std::uint32_t)> make;
};

// Order matters: main treats kMakers[0] as our converter for the allocation column and the rates
// label.
const Maker kMakers[] = {
    {"ours", [](auto in, auto out) { return std::make_unique<OurConverter>(in, out); }},
    {"speexdsp q5", [](auto in, auto out) { return std::make_unique<SpeexConverter>(in, out); }},
    {"soxr HQ", [](auto in, auto out) { return std::make_unique<SoxrConverter>(in, out); }},
};

// 0.5 is about -6 dBFS, as the header line printed by main says.
constexpr double kToneAmplitude = 0.5;
constexpr double kSignalSeconds = 1.0;
// Output before this point is left out of every measurement (filter start-up).
constexpr double kSettleSeconds = 0.25;

// Feeds whole 10 ms chunks of in_rate / 100 samples and drops a trailing partial chunk. At 44101
// Hz a one-second tone gives 100 chunks of 441, and its last sample is never fed.
Samples run(Converter& converter, const Samples& input, std::uint32_t in_rate) {
    const std::size_t chunk = in_rate / 100;
    Samples out;
    // Enough room for output up to four times the input's length, so appending does not reallocate
    // in the runs main makes.
    out.reserve(input.size() * 4 + 4096);
    for (std::size_t pos = 0; pos + chunk <= input.size(); pos += chunk) {
        converter.process(std::span(input).subspan(pos, chunk), out);
    }
    return out;
}

// Length is seconds * rate truncated. Phase starts at zero on sample 0.
Samples tone(double frequency, std::uint32_t rate, double seconds) {
    Samples s(std::size_t(seconds * rate));
    for (std::size_t n = 0; n < s.size(); ++n) {
        s[n] = float(kToneAmplitude * std::sin(2 * std::numbers::pi * frequency * double(n) / rate));
    }
    return s;
}

// Least-squares fit of sinusoids at known frequencies; gives each one's
// amplitude and the power of what is left.
struct Fit {
    // One amplitude per requested frequency, in the same order.
    std::vector<double> amplitudes;
    // Mean square of the signal minus the fitted sinusoids.
    double residual_power = 0;
};

// Each frequency gets a cosine and a sine column, so k = 2 per frequency. The function accumulates
// the normal equations X^T X and X^T y, solves them, then replays the same basis to measure the
// residual. Frequencies must be distinct and strictly between 0 and rate / 2, or a column is zero
// or repeated and a pivot becomes zero.
Fit fit_tones(std::span<const float> signal, std::uint32_t rate, const std::vector<double>& frequencies) {
    const std::size_t k = frequencies.size() * 2;
    std::vector<double> normal(k * k, 0.0);
    std::vector<double> rhs(k, 0.0);
    std::vector<std::complex<double>> phasor(frequencies.size(), 1.0);
    std::vector<std::complex<double>> step;
    // Per-sample rotation e^(i*2*pi*f/rate). Multiplying by it replaces a sin/cos call per sample.
    for (double f : frequencies) step.push_back(std::polar(1.0, 2 * std::numbers::pi * f / rate));
    std::vector<double> basis(k);
    auto next_basis = [&] {
        for (std::size_t i = 0; i < frequencies.size(); ++i) {
            basis[2 * i] = phasor[i].real();
            basis[2 * i + 1] = phasor[i].imag();
            // The phasor advances after it is read, so sample n of the span sees angle
            // 2*pi*f*n/rate measured from the span's start.
            phasor[i] *= step[i];
        }
    };
    for (float y : signal) {
        next_basis();
        for (std::size_t i = 0; i < k; ++i) {
            rhs[i] += basis[i] * y;
            // normal is row-major k by k.
            for (std::size_t j = 0; j < k; ++j) normal[i * k + j] += basis[i] * basis[j];
        }
    }
    // Gaussian elimination with partial pivoting.
    std::vector<double> coef = rhs;
    // For each column, the row with the largest entry is swapped up, and then that column is
    // cleared below it. coef carries the right-hand side through the same swaps and row
    // operations.
    for (std::size_t c = 0; c < k; ++c) {
        std::size_t pivot = c;
        for (std::size_t r = c + 1; r < k; ++r) {
            if (std::abs(normal[r * k + c]) > std::abs(normal[pivot * k + c])) pivot = r;
        }
        for (std::size_t j = 0; j < k; ++j) std::swap(normal[c * k + j], normal[pivot * k + j]);
        std::swap(coef[c], coef[pivot]);
        for (std::size_t r = c + 1; r < k; ++r) {
            const double factor = normal[r * k + c] / normal[c * k + c];
            for (std::size_t j = c; j < k; ++j) normal[r * k + j] -= factor * normal[c * k + j];
            coef[r] -= factor * coef[c];
        }
    }
    // Back substitution from the last row up leaves the solution in coef.
    for (std::size_t c = k; c-- > 0;) {
        for (std::size_t j = c + 1; j < k; ++j) coef[c] -= normal[c * k + j] * coef[j];
        coef[c] /= normal[c * k + c];
    }
    Fit fit;
    for (std::size_t i = 0; i < frequencies.size(); ++i)
        fit.amplitudes.push_back(std::hypot(coef[2 * i], coef[2 * i + 1]));
    // Resetting the phasors makes the second pass regenerate exactly the basis the first pass
    // used.
    std::fill(phasor.begin(), phasor.end(), 1.0);
    double residual = 0;
    for (float y : signal) {
        next_basis();
        double model = 0;
        for (std::size_t i = 0; i < k; ++i) model += coef[i] * basis[i];
        residual += (y - model) * (y - model);
    }
    // Everything not explained by the fitted tones, that is noise, distortion and any untracked
    // tones.
    fit.residual_power = residual / double(signal.size());
    return fit;
}

// Skips the first 0.25 s of output: 12000 samples at 48 kHz. Output shorter than that gives an
// empty span.
std::span<const float> settled(const Samples& out, std::uint32_t out_rate) {
    const auto skip = std::size_t(kSettleSeconds * out_rate);
    return std::span(out).subspan(std::min(skip, out.size()));
}

// Amplitude ratio in dB: 0.5 gives about -6.02.
double db(double ratio) { return 20 * std::log10(ratio); }

struct Figures {
    double delay_ms = 0;
    double cpu_us = 0;
    double sinad_db = 0;
    double flatness_db = 0;
    double rejection_db = 0;
};

// The delay a real-time listener hears: where the filter's response to a
// click lies in the output stream, plus how far the frames handed out lag
// behind the frames due (a converter that holds output back emits late).
double measure_delay_ms(const Maker& maker, std::uint32_t in, std::uint32_t out) {
    auto converter = maker.make(in, out);
    // Half a second of silence with a unit click at 0.2 s.
    Samples input(std::size_t(in) / 2, 0.0f);
    const std::size_t click = in / 5;
    input[click] = 1.0f;
    // 10 ms chunks, as in run.
    const std::size_t chunk = in / 100;
    Samples y;
    double lag = 0;
    std::size_t lag_samples = 0;
    for (std::size_t pos = 0; pos + chunk <= input.size(); pos += chunk) {
        converter->process(std::span(input).subspan(pos, chunk), y);
        // The click's own chunk is always included, since click = in / 5 lies inside the in / 2
        // input. This keeps lag_samples from being zero.
        if (pos >= click) {  // well past start-up
            // Expected output count at the end of this chunk minus what was produced. At 44100 to
            // 48000 the click chunk ends at 9261 input samples, which should yield 10080. If y
            // holds 10000, the lag is 80.
            lag += double(pos + chunk) * out / in - double(y.size());
            ++lag_samples;
        }
    }
    // Largest magnitude; ties keep the earliest sample.
    std::size_t peak = 0;
    for (std::size_t n = 1; n < y.size(); ++n) {
        if (std::abs(y[n]) > std::abs(y[peak])) peak = n;
    }
    double where = double(peak);
    // The vertex of the parabola through the top three samples. With a = 0.2, b = 1 and c = 0.6,
    // the shift is 0.5 * -0.4 / -1.2, about +0.17 toward c.
    if (peak > 0 && peak + 1 < y.size()) {  // parabola through the three samples at the top
        const double a = y[peak - 1], b = y[peak], c = y[peak + 1];
        where += 0.5 * (a - c) / (a - 2 * b + c);
    }
    // Where the click should land at the output rate: 8820 at 44100 becomes 9600 at 48000.
    const double offset = where - double(click) * out / in;
    // Both terms are in output samples, converted to ms. A 24-sample offset plus an 80-sample mean
    // lag at 48 kHz gives about 2.17 ms.
    return (offset + lag / double(lag_samples)) * 1000.0 / out;
}

double measure_cpu_us(const Maker& maker, std::uint32_t in, std::uint32_t out) {
    auto converter = maker.make(in, out);
    // A two-second tone is 200 chunks per round.
    const Samples input = tone(1000, in, 2.0);
    const std::size_t chunk = in / 100;
    Samples y;
    // Three seconds of room, so appends during the two-second rounds do not reallocate inside the
    // timed loop.
    y.reserve(std::size_t(out) * 3);
    double best = 1e99;
    // Best of three rounds on the same converter. Rounds after the first run with warm state and
    // caches.
    for (int round = 0; round < 3; ++round) {
        y.clear();
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t pos = 0; pos + chunk <= input.size(); pos += chunk) {
            converter->process(std::span(input).subspan(pos, chunk), y);
        }
        const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
        // Microseconds per chunk, taking the fastest round.
        best = std::min(best, took.count() / double(input.size() / chunk));
    }
    return best;
}

double measure_sinad_db(const Maker& maker, std::uint32_t in, std::uint32_t out) {
    auto converter = maker.make(in, out);
    const Samples y = run(*converter, tone(1000, in, kSignalSeconds), in);
    const Fit fit = fit_tones(settled(y, out), out, {1000});
    // Tone power A^2 / 2 over the residual power. A = 0.5 gives 0.125, so a residual of 1.25e-10
    // reads 90 dB.
    return 10 * std::log10(fit.amplitudes[0] * fit.amplitudes[0] / 2 / fit.residual_power);
}

double measure_flatness_db(const Maker& maker, std::uint32_t in, std::uint32_t out) {
    // 0.9 of the lower Nyquist frequency. For 44100 and 48000 this is 19845 Hz.
    const double edge = 0.9 * std::min(in, out) / 2;
    constexpr int kTones = 12;
    double worst = 0;
    for (int i = 0; i <= kTones; ++i) {
        // Thirteen tones: 20 Hz in place of DC, then twelve even steps up to edge.
        const double f = i == 0 ? 20.0 : edge * i / kTones;
        auto converter = maker.make(in, out);
        const Samples y = run(*converter, tone(f, in, kSignalSeconds), in);
        const Fit fit = fit_tones(settled(y, out), out, {f});
        // The worst deviation from the input amplitude counts in either direction, boost or cut.
        worst = std::max(worst, std::abs(db(fit.amplitudes[0] / kToneAmplitude)));
    }
    return worst;
}

// Frequencies at which a tone at f reappears after conversion, below the
// output's Nyquist frequency, other than f itself.
std::vector<double> images_of(double f, std::uint32_t in, std::uint32_t out) {
    // For each multiple k of the input rate, the tone reappears at k*in - f and k*in + f.
    // Collection stops once k*in - f reaches the output Nyquist. At 48000 to 192000 with f =
    // 20000, k = 1 gives 28000 and 68000, k = 2 gives 76000 (116000 is above 96000), and k = 3
    // stops.
    std::vector<double> images;
    for (int k = 1; k * double(in) - f < out / 2.0; ++k) {
        for (double image : {k * double(in) - f, k * double(in) + f}) {
            if (image < out / 2.0) images.push_back(image);
        }
    }
    return images;
}

// Down-conversion: tones between the two Nyquist frequencies must vanish.
// Up-conversion: the images of tones up to the input's Nyquist frequency must
// vanish. Both against the input tone's level.
double measure_rejection_db(const Maker& maker, std::uint32_t in, std::uint32_t out) {
    constexpr int kTones = 10;
    double worst = 1e99;
    for (int i = 0; i < kTones; ++i) {
        auto converter = maker.make(in, out);
        if (out < in) {
            // Ten tones spread from 0.5% above the output Nyquist to 0.5% below the input Nyquist,
            // capped at four times the low end. At 48000 to 16000 that is 8040 to 23880 Hz.
            const double low = out / 2.0 * 1.005;
            const double high = std::min(in / 2.0 * 0.995, low * 4);
            const double f = low + (high - low) * i / (kTones - 1);
            const Samples y = run(*converter, tone(f, in, kSignalSeconds), in);
            const auto s = settled(y, out);
            double power = 0;
            for (float v : s) power += double(v) * v;
            power /= double(s.size());
            // The tone should be gone entirely, so all settled output power counts against the
            // input tone's power.
            worst = std::min(worst, 10 * std::log10(kToneAmplitude * kToneAmplitude / 2 / power));
        } else {
            // Ten tones from 5% to 99.5% of the input Nyquist.
            const double f = in / 2.0 * (0.05 + 0.945 * i / (kTones - 1));
            const auto images = images_of(f, in, out);
            // A tone with no image below the output Nyquist is skipped. When every tone is
            // skipped, worst stays at 1e99.
            if (images.empty()) continue;
            const Samples y = run(*converter, tone(f, in, kSignalSeconds), in);
            std::vector<double> frequencies{f};
            frequencies.insert(frequencies.end(), images.begin(), images.end());
            const Fit fit = fit_tones(settled(y, out), out, frequencies);
            for (std::size_t j = 1; j < fit.amplitudes.size(); ++j) {
                // Each image's level is compared with the input tone, and the smallest margin
                // wins.
                worst = std::min(worst, db(kToneAmplitude / fit.amplitudes[j]));
            }
        }
    }
    return worst;
}

// Allocations per 10 ms chunk once our converter and the output list have
// reached their sizes.
double our_allocations_per_chunk(std::uint32_t in, std::uint32_t out) {
    // Uses the resampler directly, without the Converter wrapper, so only its own calls and y are
    // counted.
    auto resampler = *zarvi::voice::new_resampler(in, out);
    const Samples input = tone(1000, in, 1.0);
    const std::size_t chunk = in / 100;
    Samples y;
    // y is cleared before every chunk, so one second of room always suffices.
    y.reserve(std::size_t(out));
    const auto pass = [&] {
        for (std::size_t pos = 0; pos + chunk <= input.size(); pos += chunk) {
            y.clear();
            (void)zarvi::voice::resample_block(resampler, std::span(input).subspan(pos, chunk), y);
        }
    };
    // The first pass lets the resampler and y reach their working sizes. Only the second pass is
    // counted.
    pass();
    const auto before = zarvi::bench::allocation_count();
    pass();
    // Allocations per chunk over the 100 chunks of the second pass.
    return double(zarvi::bench::allocation_count() - before) / double(input.size() / chunk);
}

// With rates that share next to nothing with 48 kHz (44 101, 383 999 Hz).
constexpr std::uint32_t kEveryDeviceRate[] = {8000,  11025, 16000, 22050, 24000,  32000,  44100,
                                              44101, 48000, 88200, 96000, 176400, 192000, 383999};

}  // namespace

int main() {
    constexpr std::uint32_t kEngineRate = 48000;
    // The common rates, then one that shares next to nothing with 48 kHz.
    const std::uint32_t device_rates[] = {44100, 16000, 96000, 192000, 44101};
    std::printf("10 ms chunks; tones at %.2f (-6 dBFS), measured over %.2f s after %.2f s of settling.\n",
                kToneAmplitude, kSignalSeconds - kSettleSeconds, kSettleSeconds);
    std::printf(
        "goals: flat within 0.1 dB to 0.9 of the lower Nyquist, aliases/images >= 90 dB down, SINAD >= 90 dB\n\n");
    std::printf("%-15s %-12s %9s %9s %10s %11s %12s %9s\n", "rates", "converter", "delay ms", "us/chunk", "SINAD dB",
                "flat +-dB", "rejection dB", "allocs");
    for (std::uint32_t device : device_rates) {
        for (auto [in, out] : {std::pair{device, kEngineRate}, std::pair{kEngineRate, device}}) {
            const std::string rates = std::to_string(in) + ">" + std::to_string(out);
            for (const Maker& maker : kMakers) {
                Figures f;
                f.delay_ms = measure_delay_ms(maker, in, out);
                f.cpu_us = measure_cpu_us(maker, in, out);
                f.sinad_db = measure_sinad_db(maker, in, out);
                f.flatness_db = measure_flatness_db(maker, in, out);
                f.rejection_db = measure_rejection_db(maker, in, out);
                // Compared by address, so only the first maker's row is ours.
                const bool ours = &maker == &kMakers[0];
                // Other converters show "-" in the allocation column.
                char allocs[16] = "-";
                if (ours) std::snprintf(allocs, sizeof allocs, "%.2f", our_allocations_per_chunk(in, out));
                // The rates label is printed once, on our row, which comes first in each group.
                std::printf("%-15s %-12s %9.2f %9.1f %10.1f %11.4f %12.1f %9s\n", ours ? rates.c_str() : "", maker.name,
                            f.delay_ms, f.cpu_us, f.sinad_db, f.flatness_db, f.rejection_db, allocs);
            }
        }
    }
    std::printf("\nour allocations per chunk after the first, at every device rate (goal: none)\n");
    std::printf("%-8s %12s %12s\n", "device", "device>48k", "48k>device");
    // The allocation check covers the wider rate list, including 48000 to 48000.
    for (std::uint32_t device : kEveryDeviceRate) {
        std::printf("%-8u %12.2f %12.2f\n", device, our_allocations_per_chunk(device, kEngineRate),
                    our_allocations_per_chunk(kEngineRate, device));
    }
    return 0;
}
