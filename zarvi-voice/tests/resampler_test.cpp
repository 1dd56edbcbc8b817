#include "zarvi/voice/resampler.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "resample/fft_converter.hpp"

namespace zarvi::voice {
namespace {

std::vector<float> ramp(std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = float(i) / float(n);
    return v;
}

TEST(Resampler, ConstructionErrors) {
    struct Case {
        std::uint32_t in, out;
        std::string error;
    } cases[] = {
        {0, 48000, "Input and output sample rates must both be > 0. Provided input: 0, provided output: 48000"},
        {44100, 0, "Input and output sample rates must both be > 0. Provided input: 44100, provided output: 0"},
        {99, 48000, "Invalid chunk_size provided: 0. chunk_size must be >= 1"},
        {1, 0, "Input and output sample rates must both be > 0. Provided input: 1, provided output: 0"},
        {44101, 48000, "cannot convert 44101 Hz to 48000 Hz: the rates have too small a common divisor"},
        {4294967291u, 48000, "cannot convert 4294967291 Hz to 48000 Hz: the rates have too small a common divisor"},
    };
    for (const auto& c : cases) {
        auto r = new_resampler(c.in, c.out);
        ASSERT_FALSE(r) << c.in << " to " << c.out;
        EXPECT_EQ(r.error().to_string(), c.error);
    }
}

TEST(Resampler, EqualRatesPassEverySampleThroughAtOnce) {
    for (std::uint32_t rate : {0u, 48000u}) {
        auto r = new_resampler(rate, rate);
        ASSERT_TRUE(r) << rate;
        EXPECT_EQ(r->chunk(), 0u);
        EXPECT_EQ(output_delay(*r), 0u);
        std::vector<float> out{7.0f};
        ASSERT_TRUE(resample_block(*r, std::vector<float>{0.5f}, out));
        ASSERT_TRUE(resample_block(*r, ramp(1000), out));
        std::vector<float> expected{7.0f, 0.5f};
        const auto tail = ramp(1000);
        expected.insert(expected.end(), tail.begin(), tail.end());
        EXPECT_EQ(out, expected);
    }
}

TEST(Resampler, InputWaitsForAWholeChunk) {
    auto up = *new_resampler(44100, 48000);
    EXPECT_EQ(up.chunk(), 441u);
    std::vector<float> out;
    ASSERT_TRUE(resample_block(up, ramp(440), out));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(up.pending_frames(), 440u);
    ASSERT_TRUE(resample_block(up, std::vector<float>{0.0f}, out));
    EXPECT_EQ(out.size(), 480u);
    EXPECT_EQ(up.pending_frames(), 0u);

    auto down = *new_resampler(48000, 44100);
    out.clear();
    ASSERT_TRUE(resample_block(down, ramp(1000), out));
    EXPECT_EQ(out.size(), 2 * 441u);
    EXPECT_EQ(down.pending_frames(), 40u);
    ASSERT_TRUE(resample_block(down, ramp(440), out));
    EXPECT_EQ(out.size(), 3 * 441u);
    EXPECT_EQ(down.pending_frames(), 0u);

    auto slowest = *new_resampler(100, 48000);
    EXPECT_EQ(slowest.chunk(), 1u);
    ASSERT_TRUE(resample_block(slowest, std::vector<float>{0.25f}, out));
    EXPECT_EQ(slowest.pending_frames(), 0u);
}

// Over any split of the input, the output keeps pace with the rate ratio:
// exactly per chunk where a chunk is a whole number of blocks (rates of
// 16 kHz and more whose 10 ms is a whole number of frames), otherwise within
// one block (twice the delay).
TEST(Resampler, OutputCountsFollowTheRateRatioOverLongRuns) {
    struct Case {
        std::uint32_t in, out;
        bool exact_per_chunk;
    } cases[] = {
        {44100, 48000, true}, {48000, 44100, true},  {16000, 48000, true},  {48000, 16000, true},
        {96000, 48000, true}, {48000, 96000, true},  {192000, 48000, true}, {48000, 192000, true},
        {8000, 48000, false}, {22050, 48000, false}, {48000, 22050, false}, {11025, 48000, false},
        {100, 48000, false},  {48000, 100, false},
    };
    std::mt19937 random(8);
    for (const auto& c : cases) {
        auto r = *new_resampler(c.in, c.out);
        const std::size_t block_bound = 2 * output_delay(r) + 1;
        const std::vector<float> input = ramp(3 * r.chunk() + 2);
        std::uint64_t fed = 0;
        std::vector<float> out;
        for (int call = 0; call < 400; ++call) {
            const std::size_t n = random() % input.size();
            ASSERT_TRUE(resample_block(r, std::span(input).first(n), out));
            fed += n;
            const std::uint64_t converted = fed - r.pending_frames();
            ASSERT_EQ(converted % r.chunk(), 0u);
            const std::uint64_t due = converted * c.out / c.in;
            const std::uint64_t made = out.size();
            if (c.exact_per_chunk) {
                ASSERT_EQ(made * c.in, converted * c.out) << c.in << " to " << c.out << ", call " << call;
            } else {
                ASSERT_LE(made, due) << c.in << " to " << c.out;
                ASSERT_LT(due - made, block_bound) << c.in << " to " << c.out;
            }
        }
    }
}

// A click comes out where the rate ratio puts it, `output_delay` frames late.
TEST(Resampler, OutputDelayIsWhereAClickComesOut) {
    const std::pair<std::uint32_t, std::uint32_t> pairs[] = {{44100, 48000},  {48000, 44100}, {16000, 48000},
                                                             {48000, 16000},  {96000, 48000}, {48000, 96000},
                                                             {192000, 48000}, {48000, 192000}};
    for (auto [in, out_rate] : pairs) {
        auto r = *new_resampler(in, out_rate);
        std::vector<float> input(in / 2, 0.0f);
        const std::size_t click = in / 10;
        input[click] = 1.0f;
        std::vector<float> out;
        ASSERT_TRUE(resample_block(r, input, out));
        std::size_t peak = 0;
        for (std::size_t n = 0; n < out.size(); ++n) {
            if (std::abs(out[n]) > std::abs(out[peak])) peak = n;
        }
        const double expected = double(click) * out_rate / in + double(output_delay(r));
        EXPECT_NEAR(double(peak), expected, 1.0) << in << " to " << out_rate;
        EXPECT_GT(output_delay(r), 0u);
    }
}

// A 1 kHz sine comes out as the same sine, delayed, at unit gain.
TEST(Resampler, ASineKeepsItsShapeAndLevel) {
    const std::pair<std::uint32_t, std::uint32_t> pairs[] = {
        {44100, 48000}, {16000, 48000}, {48000, 16000}, {192000, 48000}, {48000, 96000}};
    constexpr double kFrequency = 1000;
    for (auto [in, out_rate] : pairs) {
        auto r = *new_resampler(in, out_rate);
        std::vector<float> input(in / 2);
        for (std::size_t n = 0; n < input.size(); ++n) {
            input[n] = float(0.5 * std::sin(2 * std::numbers::pi * kFrequency * double(n) / in));
        }
        std::vector<float> out;
        ASSERT_TRUE(resample_block(r, input, out));
        const double delay = double(output_delay(r));
        double worst = 0;
        for (std::size_t j = out_rate / 10; j < out.size(); ++j) {
            const double ideal = 0.5 * std::sin(2 * std::numbers::pi * kFrequency * (double(j) - delay) / out_rate);
            worst = std::max(worst, std::abs(out[j] - ideal));
        }
        EXPECT_LT(worst, 1e-4) << in << " to " << out_rate;
    }
}

TEST(FftConverter, RefusesAnythingButOneWholeChunk) {
    auto c = *FftConverter::create(44100, 48000, 441, 1);
    std::vector<float> out(c.max_output());
    EXPECT_EQ(c.process(std::vector<float>(440), out).error().to_string(), "expected 441 input frames, got 440");
    std::vector<float> small(c.max_output() - 1);
    EXPECT_EQ(c.process(std::vector<float>(441), small).error().to_string(),
              "output buffer holds 479 frames, needs 480");
    EXPECT_EQ(*c.process(std::vector<float>(441), out), 480u);
    EXPECT_EQ(FftConverter::create(44100, 48000, 0, 1).error().to_string(),
              "Invalid chunk_size provided: 0. chunk_size must be >= 1");
}

}  // namespace
}  // namespace zarvi::voice
