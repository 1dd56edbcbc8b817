// The echo path's delay, measured from the envelopes of what is played and
// what the microphone hears, on speech spoken at build time.
#include "engine/echo_path_estimator.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zarvi::voice::echo_path_testing
