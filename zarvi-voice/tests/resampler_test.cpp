/*
 * Exercises the resampler from new_resampler, and the FftConverter and PolyphaseConverter classes
 * directly, through resample_block, which appends converted frames to the caller's vector. Results
 * are read against chunk(), pending_frames() and output_delay(). The tests cover refused rate
 * pairs and their exact messages, pass-through at equal rates, input held back until a whole chunk
 * is there, and output counts against the rate ratio over random splits. They also check where a
 * click lands, and the shape, level, frequency and SINAD of tones. Each converter must accept
 * exactly one chunk of input and an output buffer of at least max_output frames.
 */
#include "resample/resampler.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "resample/fft_converter.hpp"
#include "resample/polyphase_converter.hpp"

namespace zarvi::voice {
namespace {

// Frames 0, 1/n, ..., (n-1)/n, all distinct; n = 4 gives 0, 0.25, 0.5, 0.75.
std::vector<float> ramp(std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = float(i) / float(n);
    return v;
}

// Each pair must be refused with exactly this message. A zero rate is reported first, even against
// a nonzero rate. Rates outside 8000 to 384000 Hz fail with the range message. 99 Hz against 48000
// Hz fails on a chunk size of 0 instead.
TEST(Resampler, ConstructionErrors) {
    const std::string kOnlyBetween =
        "the rates have too small a common divisor, and other ratios are converted only between 8000 and 384000 Hz";
    struct Case {
        std::uint32_t in, out;
        std::string error;
    } cases[] = {
        {0, 48000, "Input and output sample rates must both be > 0. Provided input: 0, provided output: 48000"},
        {44100, 0, "Input and output sample rates must both be > 0. Provided input: 44100, provided output: 0"},
        {99, 48000, "Invalid chunk_size provided: 0. chunk_size must be >= 1"},
        {1, 0, "Input and output sample rates must both be > 0. Provided input: 1, provided output: 0"},
        {7999, 48000, "cannot convert 7999 Hz to 48000 Hz: " + kOnlyBetween},
        {48000, 7999, "cannot convert 48000 Hz to 7999 Hz: " + kOnlyBetween},
        {384001, 48000, "cannot convert 384001 Hz to 48000 Hz: " + kOnlyBetween},
        {48000, 384001, "cannot convert 48000 Hz to 384001 Hz: " + kOnlyBetween},
        {4294967291u, 48000, "cannot convert 4294967291 Hz to 48000 Hz: " + kOnlyBetween},
    };
    // ASSERT_FALSE stops at the first pair wrongly accepted, so error() is only read on a refused
    // result.
    for (const auto& c : cases) {
        auto r = new_resampler(c.in, c.out);
        ASSERT_FALSE(r) << c.in << " to " << c.out;
        EXPECT_EQ(r.error().to_string(), c.error);
    }
}

// Equal rates, zero included, give a resampler with no chunk and no delay that copies each block
// straight through.
TEST(Resampler, EqualRatesPassEverySampleThroughAtOnce) {
    // A rate of 0 is refused against any other rate but accepted against itself.
    for (std::uint32_t rate : {0u, 48000u}) {
        auto r = new_resampler(rate, rate);
        ASSERT_TRUE(r) << rate;
        EXPECT_EQ(r->chunk(), 0u);
        EXPECT_EQ(output_delay(*r), 0u);
        // The 7.0 already in the output must survive, since resample_block appends and never
        // clears: expected is 7.0, then 0.5, then the ramp.
        std::vector<float> out{7.0f};
        ASSERT_TRUE(resample_block(*r, std::vector<float>{0.5f}, out));
        ASSERT_TRUE(resample_block(*r, ramp(1000), out));
        std::vector<float> expected{7.0f, 0.5f};
        const auto tail = ramp(1000);
        expected.insert(expected.end(), tail.begin(), tail.end());
        EXPECT_EQ(out, expected);
    }
}

// Chunks are 10 ms: 441 frames at 44.1 kHz in, 480 at 48 kHz out.
TEST(Resampler, InputWaitsForAWholeChunk) {
    auto up = *new_resampler(44100, 48000);
    EXPECT_EQ(up.chunk(), 441u);
    std::vector<float> out;
    ASSERT_TRUE(resample_block(up, ramp(440), out));
    EXPECT_TRUE(out.empty());
    // 440 frames are one short of a chunk, so all are held and nothing comes out; the 441st frame
    // releases a whole chunk of 480.
    EXPECT_EQ(up.pending_frames(), 440u);
    ASSERT_TRUE(resample_block(up, std::vector<float>{0.0f}, out));
    EXPECT_EQ(out.size(), 480u);
    EXPECT_EQ(up.pending_frames(), 0u);

    auto down = *new_resampler(48000, 44100);
    out.clear();
    ASSERT_TRUE(resample_block(down, ramp(1000), out));
    // 1000 frames at 48 kHz are two chunks of 480 with 40 left over; each chunk yields 441 frames.
    EXPECT_EQ(out.size(), 2 * 441u);
    EXPECT_EQ(down.pending_frames(), 40u);
    // The 40 held plus 440 new make one more chunk of 480, so exactly 441 more come out and
    // nothing is held.
    ASSERT_TRUE(resample_block(down, ramp(440), out));
    EXPECT_EQ(out.size(), 3 * 441u);
    EXPECT_EQ(down.pending_frames(), 0u);

    // At 100 Hz, 10 ms is a single frame, so each input frame is converted at once.
    auto slowest = *new_resampler(100, 48000);
    EXPECT_EQ(slowest.chunk(), 1u);
    ASSERT_TRUE(resample_block(slowest, std::vector<float>{0.25f}, out));
    EXPECT_EQ(slowest.pending_frames(), 0u);
}

// How closely the output count keeps to the rate ratio.
enum class Count {
    // Exactly in proportion after every chunk: a chunk is a whole number of
    // blocks (rates of 16 kHz and more whose 10 ms is a whole number of frames).
    ExactPerChunk,
    // Never ahead, and behind by less than one block (twice the delay).
    WithinABlock,
    // The frames due, rounded up, after every chunk: nothing drifts.
    DueRoundedUp,
};

// Over any split of the input, the output keeps pace with the rate ratio.
TEST(Resampler, OutputCountsFollowTheRateRatioOverLongRuns) {
    struct Case {
        std::uint32_t in, out;
        Count count;
    } cases[] = {
        {44100, 48000, Count::ExactPerChunk},  {48000, 44100, Count::ExactPerChunk},
        {16000, 48000, Count::ExactPerChunk},  {48000, 16000, Count::ExactPerChunk},
        {96000, 48000, Count::ExactPerChunk},  {48000, 96000, Count::ExactPerChunk},
        {192000, 48000, Count::ExactPerChunk}, {48000, 192000, Count::ExactPerChunk},
        {384000, 48000, Count::ExactPerChunk}, {48000, 384000, Count::ExactPerChunk},
        {8000, 48000, Count::WithinABlock},    {22050, 48000, Count::WithinABlock},
        {48000, 22050, Count::WithinABlock},   {11025, 48000, Count::WithinABlock},
        {100, 48000, Count::WithinABlock},     {48000, 100, Count::WithinABlock},
        {44101, 48000, Count::DueRoundedUp},   {48000, 44101, Count::DueRoundedUp},
        {8001, 48000, Count::DueRoundedUp},    {48000, 8001, Count::DueRoundedUp},
        {383999, 48000, Count::DueRoundedUp},  {48000, 383999, Count::DueRoundedUp},
        {22051, 48000, Count::DueRoundedUp},   {48000, 47999, Count::DueRoundedUp},
    };
    // A fixed seed, so every run tries the same splits.
    std::mt19937 random(8);
    for (const auto& c : cases) {
        auto r = *new_resampler(c.in, c.out);
        // One block of output, the WithinABlock allowance: twice the delay plus one frame.
        const std::size_t block_bound = 2 * output_delay(r) + 1;
        // Call sizes are drawn from 0 to 3 chunks plus 1 frame, so a call feeds nothing, less than
        // a chunk, or several chunks with a remainder.
        const std::vector<float> input = ramp(3 * r.chunk() + 2);
        std::uint64_t fed = 0;
        std::vector<float> out;
        for (int call = 0; call < 400; ++call) {
            const std::size_t n = random() % input.size();
            ASSERT_TRUE(resample_block(r, std::span(input).first(n), out));
            fed += n;
            // Frames already turned into output: all fed, minus those still waiting for a whole
            // chunk.
            const std::uint64_t converted = fed - r.pending_frames();
            ASSERT_EQ(converted % r.chunk(), 0u);
            // The floor of converted × out / in; e.g. 882 frames at 44100 to 48000 are due 960.
            const std::uint64_t due = converted * c.out / c.in;
            const std::uint64_t made = out.size();
            switch (c.count) {
            case Count::ExactPerChunk:
                // Cross-multiplied so no rounding enters: 441 frames at 44100 to 48000 must give
                // exactly 480.
                ASSERT_EQ(made * c.in, converted * c.out) << c.in << " to " << c.out << ", call " << call;
                break;
            case Count::WithinABlock:
                // Never more than due, and short of it by at most twice the delay.
                ASSERT_LE(made, due) << c.in << " to " << c.out;
                ASSERT_LT(due - made, block_bound) << c.in << " to " << c.out;
                break;
            case Count::DueRoundedUp:
                // The ceiling of converted × out / in: 441 frames at 44101 to 48000 are 479.989
                // frames due, so exactly 480 must have come out.
                ASSERT_EQ(made, (converted * c.out + c.in - 1) / c.in) << c.in << " to " << c.out << ", call " << call;
                break;
            }
        }
    }
}

// A click comes out where the rate ratio puts it, `output_delay` frames late.
TEST(Resampler, OutputDelayIsWhereAClickComesOut) {
    const std::pair<std::uint32_t, std::uint32_t> pairs[] = {
        {44100, 48000}, {48000, 44100},  {16000, 48000},  {48000, 16000}, {96000, 48000},
        {48000, 96000}, {192000, 48000}, {48000, 192000}, {44101, 48000}, {48000, 44101}};
    for (auto [in, out_rate] : pairs) {
        auto r = *new_resampler(in, out_rate);
        // Half a second of silence with a single full-scale frame 100 ms in, all fed in one call.
        std::vector<float> input(in / 2, 0.0f);
        const std::size_t click = in / 10;
        input[click] = 1.0f;
        std::vector<float> out;
        ASSERT_TRUE(resample_block(r, input, out));
        std::size_t peak = 0;
        for (std::size_t n = 0; n < out.size(); ++n) {
            if (std::abs(out[n]) > std::abs(out[peak])) peak = n;
        }
        // E.g. 44100 to 48000: the click at frame 4410 maps to 4800, plus the delay. The loudest
        // output frame must be within one frame of that.
        const double expected = double(click) * out_rate / in + double(output_delay(r));
        EXPECT_NEAR(double(peak), expected, 1.0) << in << " to " << out_rate;
        // Every pair tested here has a nonzero delay.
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
        // Half a second of a 1 kHz sine at amplitude 0.5.
        std::vector<float> input(in / 2);
        for (std::size_t n = 0; n < input.size(); ++n) {
            input[n] = float(0.5 * std::sin(2 * std::numbers::pi * kFrequency * double(n) / in));
        }
        std::vector<float> out;
        ASSERT_TRUE(resample_block(r, input, out));
        const double delay = double(output_delay(r));
        double worst = 0;
        // The first 100 ms of output go unchecked. Each later frame is compared with the input
        // sine shifted by output_delay frames at the output rate.
        for (std::size_t j = out_rate / 10; j < out.size(); ++j) {
            const double ideal = 0.5 * std::sin(2 * std::numbers::pi * kFrequency * (double(j) - delay) / out_rate);
            worst = std::max(worst, std::abs(out[j] - ideal));
        }
        // The largest error, against a peak of 0.5, must stay under 1e-4.
        EXPECT_LT(worst, 1e-4) << in << " to " << out_rate;
    }
}

// The amplitude of a sine of known frequency in a signal, fitted by least
// squares, and the level of everything else against it (SINAD).
struct ToneFit {
    double amplitude = 0;
    // In dB: the power of the fitted sine, amplitude²/2, over the mean square of the residual.
    double sinad_db = 0;
};

// Fits y ≈ a·sin + b·cos at the given frequency by least squares. The five sums are the entries of
// the 2×2 normal equations and their right-hand side.
ToneFit fit_tone(std::span<const float> signal, double frequency, double rate) {
    double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;
    for (std::size_t n = 0; n < signal.size(); ++n) {
        const double phase = 2 * std::numbers::pi * frequency * double(n) / rate;
        const double s = std::sin(phase), c = std::cos(phase);
        ss += s * s, sc += s * c, cc += c * c, ys += signal[n] * s, yc += signal[n] * c;
    }
    // Solved by Cramer's rule. det depends only on the frequency, rate and length, not on the
    // signal.
    const double det = ss * cc - sc * sc;
    const double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
    double residual = 0;
    for (std::size_t n = 0; n < signal.size(); ++n) {
        const double phase = 2 * std::numbers::pi * frequency * double(n) / rate;
        const double error = signal[n] - (a * std::sin(phase) + b * std::cos(phase));
        residual += error * error;
    }
    // Phase drops out: the amplitude is the hypot of the sine and cosine parts.
    const double amplitude = std::hypot(a, b);
    return {amplitude, 10 * std::log10(amplitude * amplitude / 2 / (residual / double(signal.size())))};
}

// A device at any rate from 8 to 384 kHz, 44 101 Hz among them, whose rate
// shares next to nothing with 48 kHz: a tone comes out at its own frequency
// (a ratio off by one part in 44 100 would leave a residue only about 35 dB
// down here), at its level, and in the number of frames due.
TEST(Resampler, ADeviceAtAnyRateFrom8To384kHzKeepsAToneAtItsFrequency) {
    constexpr double kFrequency = 1000;
    constexpr double kAmplitude = 0.5;
    constexpr double kSeconds = 0.5;
    constexpr double kSettleSeconds = 0.1;
    constexpr std::uint32_t kEngineRate = 48000;
    constexpr std::uint32_t kDeviceRates[] = {44101, 8000,  8001,  11027,  22051,  37339,
                                              47999, 48001, 96001, 192001, 383999, 384000};
    for (std::uint32_t device : kDeviceRates) {
        for (auto [in, out_rate] : {std::pair{device, kEngineRate}, std::pair{kEngineRate, device}}) {
            auto r = new_resampler(in, out_rate);
            ASSERT_TRUE(r) << in << " to " << out_rate << ": " << r.error().to_string();
            // Half a second of tone at the input rate, fed in one call.
            std::vector<float> input(std::size_t(kSeconds * in));
            for (std::size_t n = 0; n < input.size(); ++n) {
                input[n] = float(kAmplitude * std::sin(2 * std::numbers::pi * kFrequency * double(n) / in));
            }
            std::vector<float> out;
            ASSERT_TRUE(resample_block(*r, input, out));
            // Frames converted so far; those still short of a chunk are not counted.
            const std::uint64_t converted = input.size() - r->pending_frames();
            // At most one frame over the due count: made × in ≤ converted × out + in.
            EXPECT_LE(out.size() * std::uint64_t(in), converted * out_rate + in) << in << " to " << out_rate;
            // And short of it by at most twice the delay: made × in + 2 × delay × in ≥ converted ×
            // out.
            EXPECT_GE(out.size() * std::uint64_t(in) + 2 * output_delay(*r) * in, converted * out_rate)
                << in << " to " << out_rate;
            // The first 100 ms of output are left out of the fit.
            const auto settled = std::span(out).subspan(std::size_t(kSettleSeconds * out_rate));
            const ToneFit fit = fit_tone(settled, kFrequency, out_rate);
            // The level must hold within one part in 10 000, with everything besides the tone more
            // than 90 dB below it.
            EXPECT_NEAR(fit.amplitude, kAmplitude, kAmplitude * 1e-4) << in << " to " << out_rate;
            EXPECT_GT(fit.sinad_db, 90) << in << " to " << out_rate;
        }
    }
}

// Both converters are built for one 441-frame chunk. Each refuses any other input size and a short
// output buffer with these messages, and returns 480 for one exact chunk.
TEST(RateConverters, RefuseAnythingButOneWholeChunk) {
    std::unique_ptr<RateConverter> converters[] = {
        std::make_unique<FftConverter>(*FftConverter::create(44100, 48000, 441, 1)),
        std::make_unique<PolyphaseConverter>(*PolyphaseConverter::create(44101, 48000, 441)),
    };
    for (auto& c : converters) {
        // 441 × 48000 / 44100 = 480. At 44101 Hz the 479.989 frames due also give 480.
        ASSERT_EQ(c->max_output(), 480u);
        std::vector<float> out(c->max_output());
        EXPECT_EQ(c->process(std::vector<float>(440), out).error().to_string(), "expected 441 input frames, got 440");
        std::vector<float> small(c->max_output() - 1);
        EXPECT_EQ(c->process(std::vector<float>(441), small).error().to_string(),
                  "output buffer holds 479 frames, needs 480");
        EXPECT_EQ(*c->process(std::vector<float>(441), out), 480u);
    }
    const std::string no_chunk = "Invalid chunk_size provided: 0. chunk_size must be >= 1";
    // Both factories refuse a chunk size of 0, with the same message new_resampler gives for 99
    // Hz.
    EXPECT_EQ(FftConverter::create(44100, 48000, 0, 1).error().to_string(), no_chunk);
    EXPECT_EQ(PolyphaseConverter::create(44101, 48000, 0).error().to_string(), no_chunk);
}

}  // namespace
}  // namespace zarvi::voice
