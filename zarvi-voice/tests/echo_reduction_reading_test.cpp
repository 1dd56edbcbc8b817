// The echo reduction measured around the canceller: what it reads from
// halves before and after, which halves count, and when it reads nothing.
#include "engine/echo_reduction_reading.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace zarvi::voice::echo_reduction_testing {
namespace {

constexpr std::size_t kHalf = 480;
using Half = std::array<float, kHalf>;
constexpr std::size_t kSecond = EchoReductionReading::kHalvesPerReading;

Half filled(float value) {
    Half half;
    half.fill(value);
    return half;
}

// `seconds` of halves: a chunk played before each while `playing` says so,
// then the capture heard at `heard` and left at `left`.
struct Feed {
    std::size_t playing_halves = kSecond;  // from the start of each second
    float played = 0.1f;
    float heard = 0.1f;
    float left = 0.01f;
    std::int32_t delay_ms = 0;
};

void feed(EchoReductionReading& meter, const Feed& f, std::size_t seconds) {
    const Half played = filled(f.played);
    const Half heard = filled(f.heard);
    const Half left = filled(f.left);
    for (std::size_t half = 0; half < seconds * kSecond; ++half) {
        if (half % kSecond < f.playing_halves) meter.add_render(played);
        meter.add_capture(heard, left, f.delay_ms);
    }
}

TEST(EchoReductionReadingTest, ReadsTheReductionOfEachSecondWithEnoughEcho) {
    struct Case {
        const char* name;
        Feed feed;
        std::optional<double> expected_db;
    };
    const Case cases[] = {
        {"echo throughout, left 20 dB down", {}, 20.0},
        {"echo throughout, left 40 dB down", {.left = 0.001f}, 40.0},
        {"nothing removed", {.left = 0.1f}, 0.0},
        {"nothing played", {.playing_halves = 0}, std::nullopt},
        // Played below -60 dBFS: nothing that comes back.
        {"played too quietly", {.played = 1e-4f}, std::nullopt},
        // Ten halves played, then the echo tail: 10 + 50 halves count.
        {"a short burst and its tail", {.playing_halves = 10}, 20.0},
        // One half played: its 50 halves of tail are enough.
        {"one half and its tail", {.playing_halves = 1}, 20.0},
        {"removed completely", {.left = 0.0f}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EchoReductionReading meter;
        feed(meter, c.feed, 2);
        ASSERT_EQ(meter.reduction_db().has_value(), c.expected_db.has_value());
        if (c.expected_db) {
            EXPECT_NEAR(*meter.reduction_db(), *c.expected_db, 0.01);
        }
    }
}

TEST(EchoReductionReadingTest, OnlyHalvesWherePlayedAudioMayComeBackCount) {
    // The first 20 halves of each second carry echo reduced by 20 dB; with
    // no delay their tail reaches 50 halves further, and the halves after it
    // pass unreduced, which would bring the figure down if they counted.
    EchoReductionReading meter;
    const Half played = filled(0.1f);
    const Half heard = filled(0.1f);
    const Half reduced = filled(0.01f);
    for (std::size_t half = 0; half < 2 * kSecond; ++half) {
        const bool echo = half % kSecond < 70;
        if (half % kSecond < 20) meter.add_render(played);
        meter.add_capture(heard, echo ? reduced : heard, 0);
    }
    ASSERT_TRUE(meter.reduction_db());
    EXPECT_NEAR(*meter.reduction_db(), 20.0, 0.01);
}

TEST(EchoReductionReadingTest, ALongerPathKeepsTheHalvesAfterPlayingLonger) {
    // 20 halves played; the echo path adds 300 ms, so 20 + 80 halves count:
    // a second in which the late echo (halves 70 to 100) was left in full
    // reads lower than with no delay, where those halves do not count.
    const Half played = filled(0.1f);
    const Half heard = filled(0.1f);
    const Half reduced = filled(0.01f);
    std::optional<double> readings[2];
    for (const std::int32_t delay_ms : {0, 300}) {
        EchoReductionReading meter;
        for (std::size_t half = 0; half < kSecond; ++half) {
            if (half < 20) meter.add_render(played);
            meter.add_capture(heard, half < 70 ? reduced : heard, delay_ms);
        }
        readings[delay_ms == 0 ? 0 : 1] = meter.reduction_db();
    }
    ASSERT_TRUE(readings[0] && readings[1]);
    EXPECT_NEAR(*readings[0], 20.0, 0.01);
    EXPECT_LT(*readings[1], 10.0);
}

TEST(EchoReductionReadingTest, KeepsItsReadingThroughASecondWithoutEchoAndForgetsOnReset) {
    EchoReductionReading meter;
    feed(meter, {}, 1);
    ASSERT_TRUE(meter.reduction_db());
    feed(meter, {.playing_halves = 0}, 2);
    ASSERT_TRUE(meter.reduction_db());
    EXPECT_NEAR(*meter.reduction_db(), 20.0, 0.01);
    meter.reset();
    EXPECT_FALSE(meter.reduction_db());
}

TEST(EchoReductionReadingTest, NonFiniteSamplesCountAsSilence) {
    EchoReductionReading meter;
    const Half played = filled(0.1f);
    Half heard = filled(0.1f);
    heard[7] = std::numeric_limits<float>::quiet_NaN();
    Half left = filled(0.01f);
    left[3] = std::numeric_limits<float>::infinity();
    for (std::size_t half = 0; half < kSecond; ++half) {
        meter.add_render(played);
        meter.add_capture(heard, left, 0);
    }
    ASSERT_TRUE(meter.reduction_db());
    EXPECT_TRUE(std::isfinite(*meter.reduction_db()));
    EXPECT_NEAR(*meter.reduction_db(), 20.0, 0.05);
}

}  // namespace
}  // namespace zarvi::voice::echo_reduction_testing
