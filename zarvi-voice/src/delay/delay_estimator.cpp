/*
 * Measures one speaker's network delay without a shared clock. Each packet's delay is its wall
 * time since the first packet minus the sender's timestamp time since then. Its excess over the
 * lowest such value of recent packets goes into a decaying histogram. histogram_frames then reads
 * how many 20 ms frames cover most of that histogram's mass.
 */
#include "delay/delay_estimator.hpp"

#include <algorithm>
#include <cmath>

namespace zarvi::voice {
namespace {

// Packet timestamps count samples at this rate.
constexpr double kTimestampRate = 48000;
// A delay beyond the baseline larger than this means the timeline jumped.
constexpr double kRebaseMs = 1000;
// Each update scales every bin by 0.993 and adds 0.007 to one bin, so a packet's weight halves
// after about 99 packets.
constexpr double kDecay = 0.993;
constexpr double kBin0Ms = 5;
constexpr double kBinWidthMs = 20;
constexpr std::uint32_t kLearningPackets = 10;
constexpr std::uint16_t kLearningFrames = 2;
constexpr double kCoverage = 0.97;

std::size_t bin_of(double delay_ms) {
    // For example, 4 ms gives bin 0, 30 ms gives ceil(1.25) = 2, and 200 ms gives 10, capped to 7.
    // NaN and negatives go to bin 0.
    const double k = std::ceil((delay_ms - kBin0Ms) / kBinWidthMs);
    if (std::isnan(k) || k < 0) return 0;
    return std::size_t(std::min(k, double(DelayEstimator::kBins - 1)));
}

}  // namespace

void DelayEstimator::update(std::chrono::steady_clock::time_point arrival, std::uint32_t timestamp) {
    if (!first_arrival) {
        first_arrival = arrival;
    } else {
        // The signed 32-bit difference unwraps the timestamps: 10 after 4294967290 adds 16, and a
        // step back subtracts.
        timestamp_total += std::int32_t(timestamp - last_timestamp);
    }
    last_timestamp = timestamp;

    const std::chrono::duration<double> since_first = arrival - *first_arrival;
    // For example, a packet 1 s after the first carrying 47 040 more samples gives 1000 - 980 = 20
    // ms. A constant clock offset cancels against the baseline.
    const double rel = std::max(since_first.count(), 0.0) * 1000 - double(timestamp_total) * 1000 / kTimestampRate;

    if (rel < window_min) window_min = rel;
    if (++window_count == kWindowPackets) {
        past_minima[past_index] = window_min;
        past_index = (past_index + 1) % kPastWindows;
        window_min = kInfinity;
        window_count = 0;
    }
    double baseline = window_min;
    for (double minimum : past_minima) baseline = std::min(baseline, minimum);

    double delay = rel - baseline;
    // The new baseline starts from this packet: past minima are cleared, the window restarts with
    // it, and it is binned as on time.
    if (delay > kRebaseMs) {
        past_minima.fill(kInfinity);
        window_min = rel;
        window_count = 1;
        delay = 0;
    }

    for (double& bin : bins) bin *= kDecay;
    bins[bin_of(delay)] += 1 - kDecay;
    if (packets < std::numeric_limits<std::uint32_t>::max()) ++packets;
}

std::uint16_t DelayEstimator::histogram_frames() const {
    if (packets < kLearningPackets) return kLearningFrames;
    double total = 0;
    for (double bin : bins) total += bin;
    const double mass = total * kCoverage;
    double partial = 0;
    // Bins 0 to k-1 cover delays up to 5 + 20(k-1) ms. For example, bins 0.9 and 0.08 give a mass
    // of 0.9506, which is first reached at k = 2.
    for (std::size_t k = 1; k < kBins; ++k) {
        partial += bins[k - 1];
        if (partial >= mass) return std::uint16_t(k);
    }
    return std::uint16_t(kBins);
}

}  // namespace zarvi::voice
