/*
 * Reads raw float recordings and measures them in 10 ms halves of kHalf samples: per-half power,
 * which halves carry speech, mean power and a high quantile of per-half peaks over a range, and
 * the best lagged correlation of a processed signal with its clean source. active_halves and
 * halves_between build the boolean masks that mean_power, speech_peak_dbfs and correlation take.
 * Every measure indexes whole halves, and load truncates what it reads to whole halves.
 */
#include "quality/signals.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace zarvi::bench::quality {
namespace {

constexpr double kActiveRangeDb = 30.0;
// Picks index 0.9 * (n - 1), rounded down, of the sorted peaks. With 11 active halves that is
// peaks[9], so 2 of the 11 reach or pass it.
constexpr double kPeakQuantile = 0.9;
// 48000 / 20 = 2400 samples, which is 50 ms.
constexpr std::size_t kMaxLag = kRate / 20;

// Mean square of the kHalf samples of half number `half`. The caller keeps `half` below
// signal.size() / kHalf.
double half_power(const Signal& signal, std::size_t half) {
    double sum = 0;
    for (std::size_t i = half * kHalf; i < (half + 1) * kHalf; ++i) sum += double(signal[i]) * signal[i];
    return sum / double(kHalf);
}

}  // namespace

// Reads native-endian 32-bit floats one at a time. A trailing partial float is dropped, then the
// count is cut down to whole halves: 1000 samples become 960.
Signal load(const std::string& path) {
    Signal samples;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        std::exit(1);
    }
    float sample = 0;
    while (std::fread(&sample, sizeof sample, 1, file) == 1) samples.push_back(sample);
    std::fclose(file);
    samples.resize(samples.size() / kHalf * kHalf);
    return samples;
}

Signal looped_at_peak(const Signal& source, std::size_t samples, double peak) {
    // Ratio of target peak amplitude to current peak amplitude. A source peaking at -12 dBFS
    // looped to -6 dBFS gets scale 10^(0.3), about 2.
    const double scale = std::pow(10.0, peak / 20.0) / std::pow(10.0, peak_dbfs(source) / 20.0);
    Signal out(samples);
    for (std::size_t i = 0; i < samples; ++i) out[i] = float(scale * source[i % source.size()]);
    return out;
}

// The 1e-30 floor turns zero power into -300 dB instead of the log of zero.
double to_db(double power) { return 10.0 * std::log10(std::max(power, 1e-30)); }

double peak_dbfs(const Signal& signal) {
    double peak = 0;
    for (float sample : signal) peak = std::max(peak, std::fabs(double(sample)));
    // The 1e-15 floor gives -300 dBFS for an all-zero or empty signal.
    return 20.0 * std::log10(std::max(peak, 1e-15));
}

double mean_power(const Signal& signal, std::size_t first, std::size_t last, const std::vector<bool>& active) {
    double sum = 0;
    std::size_t count = 0;
    for (std::size_t half = first; half < last; ++half) {
        // An empty mask counts every half. A non-empty one must have an entry for each half up to
        // last.
        if (!active.empty() && !active[half]) continue;
        sum += half_power(signal, half);
        ++count;
    }
    // No counted halves gives 0.0, which to_db reports as -300 dB.
    return count == 0 ? 0.0 : sum / double(count);
}

std::vector<bool> active_halves(const Signal& clean) {
    const std::size_t halves = clean.size() / kHalf;
    double loudest = 0;
    for (std::size_t half = 0; half < halves; ++half) loudest = std::max(loudest, half_power(clean, half));
    std::vector<bool> active(halves);
    for (std::size_t half = 0; half < halves; ++half)
        active[half] = to_db(half_power(clean, half)) > to_db(loudest) - kActiveRangeDb;
    return active;
}

std::vector<bool> halves_between(std::size_t count, std::size_t first, std::size_t last) {
    std::vector<bool> marked(count);
    // last is clamped to count, so a range running past the end marks up to the end, and first >=
    // count marks nothing.
    for (std::size_t half = first; half < std::min(last, count); ++half) marked[half] = true;
    return marked;
}

double speech_peak_dbfs(const Signal& signal, std::size_t first, std::size_t last, const std::vector<bool>& active) {
    std::vector<double> peaks;
    for (std::size_t half = first; half < last; ++half) {
        // Unlike mean_power, an empty mask does not mean all halves here: active must have an
        // entry for every half up to last.
        if (!active[half]) continue;
        double peak = 0;
        for (std::size_t i = half * kHalf; i < (half + 1) * kHalf; ++i)
            peak = std::max(peak, std::fabs(double(signal[i])));
        peaks.push_back(peak);
    }
    // No active half in range gives -200 dBFS.
    if (peaks.empty()) return -200.0;
    std::ranges::sort(peaks);
    return 20.0 * std::log10(std::max(peaks[std::size_t(kPeakQuantile * double(peaks.size() - 1))], 1e-15));
}

double correlation(const Signal& clean, const Signal& processed, const std::vector<bool>& active) {
    double best = 0;
    // Lags go in steps of 8 samples: 301 lags from 0 to 2400.
    for (std::size_t lag = 0; lag <= kMaxLag; lag += 8) {
        double cross = 0;
        double clean_energy = 0;
        double processed_energy = 0;
        for (std::size_t half = 0; half < active.size(); ++half) {
            if (!active[half]) continue;
            // The inner loop stops where the shifted index would pass the end of processed, so at
            // large lags the last active half contributes fewer samples.
            for (std::size_t i = half * kHalf; i < (half + 1) * kHalf && i + lag < processed.size(); ++i) {
                cross += double(clean[i]) * processed[i + lag];
                clean_energy += double(clean[i]) * clean[i];
                processed_energy += double(processed[i + lag]) * processed[i + lag];
            }
        }
        // Normalised cross-correlation. A lag where either energy is zero is skipped, and only
        // positive values can beat the starting 0, so an inverted copy scores 0.
        if (clean_energy > 0 && processed_energy > 0)
            best = std::max(best, cross / std::sqrt(clean_energy * processed_energy));
    }
    return best;
}

}  // namespace zarvi::bench::quality
