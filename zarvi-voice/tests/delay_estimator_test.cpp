/*
 * Tests DelayEstimator, which is fed each packet's arrival time and 32-bit timestamp (960 per 20
 * ms frame) and keeps a decaying histogram of how late packets arrive beyond a baseline, the
 * earliest relative arrival seen over recent windows. They also test jitter_target, which turns
 * that histogram and a SpeakerState's frame bounds into a buffer depth in frames. The tests read
 * and set the estimator's public fields directly (bins, past_minima, window_count, packets), so
 * they depend on its layout as well as on its results.
 */
#include "delay/delay_estimator.hpp"

#include <gtest/gtest.h>

#include <random>

#include "jitter/speaker_state.hpp"

namespace zarvi::voice {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// A fixed origin, so every run feeds the estimator the same arrival times.
const Clock::time_point kStart = Clock::time_point{} + std::chrono::hours(1);
// 960 timestamp units per 20 ms frame, that is 48 per millisecond.
constexpr std::uint32_t kFrameSamples = 960;

// Ties go to the lowest index, since only a strictly larger bin replaces the best.
std::size_t fullest_bin(const DelayEstimator& e) {
    std::size_t best = 0;
    for (std::size_t k = 1; k < e.bins.size(); ++k) {
        if (e.bins[k] > e.bins[best]) best = k;
    }
    return best;
}

// The first packet puts weight 1 - 0.993 = 0.007 into bin 0; each later packet decays the bins by
// 0.993 and adds its 0.007.
TEST(DelayEstimator, FirstPacketSetsTheOriginAndCountsAsNoDelay) {
    DelayEstimator e;
    e.update(kStart, 123456);
    EXPECT_EQ(e.first_arrival, kStart);
    EXPECT_EQ(e.timestamp_total, 0);
    EXPECT_EQ(e.last_timestamp, 123456u);
    EXPECT_EQ(e.window_min, 0.0);
    EXPECT_DOUBLE_EQ(e.bins[0], 1 - 0.993);
    EXPECT_EQ(e.packets, 1u);
    EXPECT_EQ(e.histogram_frames(), 2);
}

// Bin 0 holds delays up to 5 ms beyond the baseline, bin k up to 5 + 20 k ms,
// bin 7 the rest; over 1000 ms the baseline is forgotten instead.
TEST(DelayEstimator, DelaysBeyondTheBaselineFallIntoTwentyMillisecondBins) {
    // Worked bounds: bin 1 ends at 5 + 20 = 25 ms and bin 5 at 105 ms, so 104.9 falls in 5, 124.9
    // in 6 and 125.1 in 7; 999 ms is still under the 1000 ms reset and lands in 7.
    struct Case {
        double delay_ms;
        std::size_t bin;
    } cases[] = {{0, 0}, {4.9, 0}, {5.1, 1}, {24.9, 1}, {25.1, 2}, {104.9, 5}, {124.9, 6}, {125.1, 7}, {999, 7}};
    for (const auto& c : cases) {
        DelayEstimator e;
        e.update(kStart, 0);
        const auto late = microseconds(std::int64_t(c.delay_ms * 1000));
        // The second packet is 20 ms and 960 units after the first, so everything beyond kStart +
        // 20 ms is pure delay.
        e.update(kStart + milliseconds(20) + late, kFrameSamples);
        // Above 0.0069 shows that the second packet's 0.007 landed in that bin.
        EXPECT_GT(e.bins[c.bin], 0.0069) << c.delay_ms << " ms";
        EXPECT_EQ(fullest_bin(e), c.bin) << c.delay_ms << " ms";
    }
}

// 60 steady packets, then timestamp 7 three seconds later: more than 1000 ms off the baseline, so
// the estimator starts over (one window, every past minimum infinite) rather than filling bin 7,
// and the 29 steady packets after it stay out of bin 7 too.
TEST(DelayEstimator, ASenderRestartForgetsTheBaselineInsteadOfFillingTheLastBin) {
    DelayEstimator e;
    for (std::uint32_t i = 0; i < 60; ++i) e.update(kStart + milliseconds(20 * i), 5000 + i * kFrameSamples);
    // The new sender starts its timestamps from scratch three seconds later.
    const auto restart = kStart + milliseconds(20 * 60 + 3000);
    e.update(restart, 7);
    EXPECT_EQ(e.bins[7], 0.0);
    EXPECT_EQ(e.window_count, 1u);
    for (double m : e.past_minima) EXPECT_EQ(m, DelayEstimator::kInfinity);
    for (std::uint32_t i = 1; i < 30; ++i) e.update(restart + milliseconds(20 * i), 7 + i * kFrameSamples);
    EXPECT_EQ(e.bins[7], 0.0);
    EXPECT_EQ(e.histogram_frames(), 1);
}

TEST(DelayEstimator, TimestampsThatWrapKeepCountingUp) {
    DelayEstimator e;
    // Five frames below the wrap, so the sixth packet's timestamp wraps past zero.
    const std::uint32_t near_wrap = 0xFFFFFFFFu - 5 * kFrameSamples;
    for (std::uint32_t i = 0; i < 20; ++i) e.update(kStart + milliseconds(20 * i), near_wrap + i * kFrameSamples);
    // The unwrapped total still grows by 960 per packet: 19 × 960 = 18240 after 20 packets.
    EXPECT_EQ(e.timestamp_total, 19 * std::int64_t(kFrameSamples));
    EXPECT_EQ(fullest_bin(e), 0u);
    EXPECT_EQ(e.bins[1] + e.bins[7], 0.0);
}

// Against the early packet, 50 ms lies past bin 2's 45 ms limit and within bin 3's 65 ms, hence
// bin 3; once that packet's window is gone, the past minimum is the 50 ms of the later packets and
// they fall in bin 0.
TEST(DelayEstimator, TheBaselineIsTheBestOfTheLastHundredToHundredTwentyFivePackets) {
    DelayEstimator e;
    // One early packet, then packets that are all 50 ms later than it.
    e.update(kStart, 0);
    std::uint32_t i = 1;
    for (; i < 100; ++i) e.update(kStart + milliseconds(20 * i + 50), i * kFrameSamples);
    EXPECT_EQ(fullest_bin(e), 3u) << "50 ms behind the early packet";
    // Once the early packet's window has left the four past windows, the
    // later packets set the baseline and count as on time.
    for (; i < 400; ++i) e.update(kStart + milliseconds(20 * i + 50), i * kFrameSamples);
    EXPECT_EQ(fullest_bin(e), 0u);
    EXPECT_EQ(e.past_minima[0], 50.0);
}

// Puts all histogram weight in one bin and sets 50 packets, enough to be past the learning stage
// that the 9-packet case at the end hits.
SpeakerState speaker_with(std::uint16_t min_frames, std::uint16_t max_frames, std::size_t fill_bin) {
    SpeakerState s;
    s.jitter_min_frames = min_frames;
    s.jitter_max_frames = max_frames;
    s.estimator.packets = 50;
    s.estimator.bins = {};
    s.estimator.bins[fill_bin] = 1.0;
    return s;
}

// Worked cases: weight in bin k needs k + 1 frames, so bins 0 to 3 give 1 to 4 and bin 7 gives 8
// unless a maximum caps it; bounds of 0 are raised to 1; when the maximum is under the minimum the
// minimum wins; with only 9 packets the target is 2 though bin 0 alone would give 1.
TEST(JitterTarget, CoversNinetySevenPercentWithinTheBounds) {
    struct Case {
        std::uint16_t min_frames, max_frames;
        std::size_t fill_bin;
        std::uint16_t target;
    } cases[] = {
        {1, 4, 0, 1},  {1, 4, 1, 2}, {1, 4, 2, 3}, {1, 4, 3, 4}, {1, 4, 7, 4},  // the defaults: 1 to 4
        {3, 4, 0, 3},                                                           // below the minimum
        {0, 0, 3, 1},                                                           // bounds raised to 1
        {5, 2, 7, 5},  {5, 2, 1, 5},                                            // a maximum under the minimum
        {1, 10, 7, 8},                                                          // nothing covers: 8
    };
    for (const auto& c : cases) {
        EXPECT_EQ(jitter_target(speaker_with(c.min_frames, c.max_frames, c.fill_bin)), c.target)
            << c.min_frames << ".." << c.max_frames << ", bin " << c.fill_bin;
    }
    SpeakerState learning = speaker_with(1, 4, 0);
    learning.estimator.packets = 9;
    EXPECT_EQ(jitter_target(learning), 2);
}

TEST(JitterTarget, SteadyOrModestJitterGivesASmallTarget) {
    // A fixed seed, so the drawn jitter and the bounds checked below repeat on every run.
    std::mt19937 random(3);
    for (int spread_ms : {0, 45}) {
        SpeakerState s;
        for (std::uint32_t i = 0; i < 500; ++i) {
            // Each delay is drawn evenly from 0 to spread_ms; with 45 ms the target must be 2 or 3
            // frames.
            const int jitter = spread_ms == 0 ? 0 : int(random() % (spread_ms + 1));
            s.estimator.update(kStart + milliseconds(20 * i + jitter), i * kFrameSamples);
        }
        if (spread_ms == 0) {
            EXPECT_EQ(jitter_target(s), 1);
        } else {
            EXPECT_LE(jitter_target(s), 3);
            EXPECT_GE(jitter_target(s), 2);
        }
    }
}

}  // namespace
}  // namespace zarvi::voice
