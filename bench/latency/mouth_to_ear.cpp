/*
 * Measures the delay on the recording alone. Each channel is reduced to a 1 ms mean-magnitude
 * envelope, and talk spurts are found in the spoken envelope by a level threshold. For each spurt,
 * the lag from 20 to 400 ms at which the heard envelope correlates best with it is taken as the
 * delay. Delays therefore have 1 ms resolution.
 */
#include "mouth_to_ear.hpp"

#include <cmath>
#include <cstddef>
#include <utility>

namespace zarvi::bench {
namespace {

constexpr std::size_t kBlock = 48;  // 1 ms at 48 kHz: the envelope's step
// This threshold applies to the envelope, the mean absolute sample of a block, not to single
// samples.
constexpr float kSpeechLevel = 0.01f;
// Blocks quieter than the level for this long end a spurt.
constexpr std::size_t kSpurtGapBlocks = 400;
constexpr std::size_t kMinSpurtBlocks = 200;
constexpr std::size_t kMinLagBlocks = 20;
constexpr std::size_t kMaxLagBlocks = 400;
// Below this correlation the heard spurt is not the spoken one.
constexpr double kMinCorrelation = 0.5;

// Mean magnitude per block of one channel of the interleaved recording.
std::vector<double> envelope(std::span<const float> stereo, std::size_t channel) {
    const std::size_t frames = stereo.size() / 2;
    // Frames past the last whole block are dropped.
    std::vector<double> env(frames / kBlock);
    for (std::size_t b = 0; b < env.size(); ++b) {
        double sum = 0;
        for (std::size_t i = b * kBlock; i < (b + 1) * kBlock; ++i) sum += std::fabs(stereo[2 * i + channel]);
        env[b] = sum / kBlock;
    }
    return env;
}

std::vector<std::pair<std::size_t, std::size_t>> spurts(const std::vector<double>& env) {
    std::vector<std::pair<std::size_t, std::size_t>> found;
    std::size_t start = 0, last_loud = 0;
    bool open = false;
    for (std::size_t b = 0; b < env.size(); ++b) {
        if (env[b] < kSpeechLevel) {
            // A spurt ends at the block after its last loud one, so the trailing quiet is not part
            // of it. Spurts shorter than 200 blocks are discarded.
            if (open && b - last_loud > kSpurtGapBlocks) {
                if (last_loud + 1 - start >= kMinSpurtBlocks) found.emplace_back(start, last_loud + 1);
                open = false;
            }
            continue;
        }
        if (!open) start = b;
        open = true;
        last_loud = b;
    }
    if (open && last_loud + 1 - start >= kMinSpurtBlocks) found.emplace_back(start, last_loud + 1);
    return found;
}

double correlation(const std::vector<double>& x, std::size_t x_start, const std::vector<double>& y, std::size_t y_start,
                   std::size_t length) {
    double mx = 0, my = 0;
    for (std::size_t i = 0; i < length; ++i) {
        mx += x[x_start + i];
        my += y[y_start + i];
    }
    mx /= double(length);
    my /= double(length);
    double sxy = 0, sxx = 0, syy = 0;
    for (std::size_t i = 0; i < length; ++i) {
        const double dx = x[x_start + i] - mx, dy = y[y_start + i] - my;
        sxy += dx * dy;
        sxx += dx * dx;
        syy += dy * dy;
    }
    return sxx > 0 && syy > 0 ? sxy / std::sqrt(sxx * syy) : 0;
}

}  // namespace

std::vector<double> spurt_delays_ms(std::span<const float> stereo) {
    const auto spoken = envelope(stereo, 0);
    const auto heard = envelope(stereo, 1);
    std::vector<double> delays;
    for (const auto& [start, end] : spurts(spoken)) {
        const std::size_t length = end - start;
        // Spurts come in time order, so once one's search window would run past the heard
        // envelope, every later spurt's window would too.
        if (end + kMaxLagBlocks > heard.size()) break;
        // Starting best at the threshold means a lag is taken only if its correlation exceeds 0.5.
        // Lag 0 is never tried, so best_lag 0 means no match.
        double best = kMinCorrelation;
        std::size_t best_lag = 0;
        for (std::size_t lag = kMinLagBlocks; lag <= kMaxLagBlocks; ++lag) {
            const double c = correlation(spoken, start, heard, start + lag, length);
            if (c > best) {
                best = c;
                best_lag = lag;
            }
        }
        // For example, a best lag of 85 blocks gives 85 * 48 / 48 = 85 ms.
        if (best_lag != 0) delays.push_back(double(best_lag * kBlock) / 48.0);
    }
    return delays;
}

}  // namespace zarvi::bench
