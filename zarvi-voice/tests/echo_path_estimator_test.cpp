// The echo path's delay, measured from the envelopes of what is played and
// what the microphone hears, on speech spoken at build time.
#include "engine/echo_path_estimator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "support/test_speech.hpp"

namespace zarvi::voice::echo_path_testing {
namespace {

constexpr std::size_t kHalf = 480;
constexpr std::size_t kSecond = 100;  // halves

// The mean square of each half of the test speech, looped.
double speech_half(std::size_t half) {
    const auto& speech = testing::test_speech();
    const std::size_t halves = speech.size() / kHalf;
    return testing::energy(std::span(speech).subspan((half % halves) * kHalf, kHalf)) / double(kHalf);
}

struct Path {
    // None: the microphone hears no echo (headphones).
    std::optional<std::size_t> delay_halves;
    double level_db = 0;
};

// Plays the speech for `halves` while the microphone hears its echo over
// `path`, a background at -60 dBFS and, from `near_from` on, other speech.
EchoPathEstimator run(const Path& path, std::size_t halves, std::size_t near_from = SIZE_MAX) {
    EchoPathEstimator estimator;
    std::mt19937 random(3);
    std::uniform_real_distribution<double> background(0.5e-6, 1.5e-6);
    const double echo_factor = std::pow(10.0, path.level_db / 10.0);
    for (std::size_t half = 0; half < halves; ++half) {
        estimator.add_render(speech_half(half));
        double heard = background(random);
        if (path.delay_halves && half >= *path.delay_halves)
            heard += echo_factor * speech_half(half - *path.delay_halves);
        if (half >= near_from) heard += speech_half(half * 7 + 1234);
        estimator.add_capture(heard, true);
    }
    return estimator;
}

// A stretch of far-end talk heard back over one or more reflections, each
// a delay in halves and a level; `glitch` tells the estimator that samples
// were lost just before it.
struct Reflection {
    std::size_t delay_halves;
    double level_db;
};
struct Stretch {
    std::size_t halves;
    std::vector<Reflection> reflections;
    bool glitch = false;
};

// Plays the stretches one after another, from half `first` of the speech;
// gives the delay measured after each half.
std::vector<std::optional<std::int32_t>> play(EchoPathEstimator& estimator, const std::vector<Stretch>& stretches) {
    std::vector<std::optional<std::int32_t>> delays;
    std::mt19937 random(5);
    std::uniform_real_distribution<double> background(0.5e-6, 1.5e-6);
    std::size_t half = 0;
    for (const Stretch& stretch : stretches) {
        if (stretch.glitch) estimator.note_glitch();
        for (std::size_t end = half + stretch.halves; half < end; ++half) {
            estimator.add_render(speech_half(half));
            double heard = background(random);
            for (const Reflection& r : stretch.reflections) {
                if (half >= r.delay_halves)
                    heard += std::pow(10.0, r.level_db / 10.0) * speech_half(half - r.delay_halves);
            }
            estimator.add_capture(heard, true);
            delays.push_back(estimator.delay_ms());
        }
    }
    return delays;
}

// The distinct delays in the order they were measured.
std::vector<std::int32_t> changes(const std::vector<std::optional<std::int32_t>>& delays) {
    std::vector<std::int32_t> seen;
    for (const auto& delay : delays) {
        if (delay && (seen.empty() || seen.back() != *delay)) seen.push_back(*delay);
    }
    return seen;
}

class EchoPathEstimatorTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_GT(testing::test_speech().size(), 300 * kHalf) << ZARVI_TEST_SPEECH; }
};

TEST_F(EchoPathEstimatorTest, MeasuresTheDelayOfPathsUpTo500Ms) {
    for (const Path path : {Path{2, 0.0}, Path{8, -10.0}, Path{25, 0.0}, Path{40, -20.0}, Path{50, 0.0}}) {
        SCOPED_TRACE(*path.delay_halves * 10);
        const EchoPathEstimator estimator = run(path, 6 * kSecond);
        ASSERT_TRUE(estimator.delay_ms());
        EXPECT_NEAR(*estimator.delay_ms(), std::int32_t(*path.delay_halves * 10), 10);
        EXPECT_TRUE(estimator.settled());
    }
}

TEST_F(EchoPathEstimatorTest, KeepsTheDelayThroughDoubleTalk) {
    const EchoPathEstimator estimator = run({25, 0.0}, 12 * kSecond, 6 * kSecond);
    ASSERT_TRUE(estimator.delay_ms());
    EXPECT_NEAR(*estimator.delay_ms(), 250, 10);
}

TEST_F(EchoPathEstimatorTest, WithoutEchoItMeasuresNothingAndSettlesLater) {
    const EchoPathEstimator early = run({}, 2 * kSecond);
    EXPECT_FALSE(early.settled()) << "too little was played to know there is no echo";
    const EchoPathEstimator estimator = run({}, 8 * kSecond);
    EXPECT_FALSE(estimator.delay_ms());
    EXPECT_TRUE(estimator.settled());
}

TEST_F(EchoPathEstimatorTest, LearnsNothingWhileNothingIsPlayed) {
    EchoPathEstimator estimator;
    for (std::size_t half = 0; half < 8 * kSecond; ++half) {
        estimator.add_render(0.0);
        estimator.add_capture(speech_half(half), false);
    }
    EXPECT_FALSE(estimator.delay_ms());
    EXPECT_FALSE(estimator.settled());
}

// Every new delay makes the canceller adapt again: once measured, the delay
// holds against a second path that follows about as well (a room's second
// reflection, a sound server that stretches its loop), and moves only to
// one that follows clearly better for a second of evaluations in a row.
TEST_F(EchoPathEstimatorTest, HoldsTheDelayUntilAnotherIsClearlyAndSteadilyBetter) {
    struct Case {
        const char* what;
        std::vector<Stretch> then;
        std::vector<std::int32_t> measured;
    };
    // A loop that a sound server stretches and shrinks again to hold its
    // latency: its echo comes at 150 or 170 ms by turns.
    std::vector<Stretch> stretching;
    for (int turn = 0; turn < 16; ++turn)
        stretching.push_back({kSecond, {{turn % 2 == 0 ? std::size_t(17) : std::size_t(15), 0.0}}});
    const Case cases[] = {
        {"a second reflection as loud as the first", {{20 * kSecond, {{15, 0.0}, {25, 0.0}}}}, {150}},
        {"a path that a sound server stretches by turns", stretching, {150}},
        {"a path that moved for good", {{20 * kSecond, {{25, 0.0}}}}, {150, 250}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EchoPathEstimator estimator;
        std::vector<Stretch> stretches{{6 * kSecond, {{15, 0.0}}}};
        stretches.insert(stretches.end(), c.then.begin(), c.then.end());
        EXPECT_EQ(changes(play(estimator, stretches)), c.measured);
    }
}

// Lost samples shift the echo within what was heard: the envelopes from
// before the glitch, and from the moment just after, would mix the old lag
// with the new into a lag that is neither. The delay holds, and then moves
// straight to the new path.
TEST_F(EchoPathEstimatorTest, MeasuresAgainOnlyFromAfterAGlitch) {
    EchoPathEstimator estimator;
    const auto delays = play(estimator, {{6 * kSecond, {{15, 0.0}}}, {10 * kSecond, {{10, 0.0}}, true}});
    EXPECT_EQ(changes(delays), (std::vector<std::int32_t>{150, 100}));
    const auto moved = std::ranges::find(delays, std::optional<std::int32_t>(100));
    ASSERT_NE(moved, delays.end());
    // The settling after the glitch, two seconds of envelope and a second of
    // agreeing evaluations.
    EXPECT_GE(moved - delays.begin(), std::ptrdiff_t(6 * kSecond + 3 * kSecond));
}

}  // namespace
}  // namespace zarvi::voice::echo_path_testing
