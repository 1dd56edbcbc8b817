#include "engine/voice_processor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <vector>

#include "engine/denoiser.hpp"
#include "support/test_speech.hpp"

namespace zarvi::voice {
namespace {

constexpr std::size_t kHalf = VoiceProcessor::kHalfFrame;
using Half = std::array<float, kHalf>;

// The hint the engine gives with both devices at 48 000 Hz and 10 ms buffers.
constexpr std::int32_t kDelayHintMs = 45;
// The loudspeaker reaches the microphone 60 ms later, 6 dB down.
constexpr std::size_t kEchoDelay = 48 * 60;
constexpr float kEchoGain = 0.5f;
// Steady background noise, about -30 dBFS.
constexpr float kNoiseLevel = 0.03f;

using testing::energy;
using testing::level_db;
using testing::to_db;

const std::vector<float>& speech() { return testing::test_speech(); }

std::size_t speech_halves() { return speech().size() / kHalf; }

// The speech, repeated without end, from sample `at` on.
float looped_speech(std::size_t at) { return speech()[at % speech().size()]; }

// Sums of squares before and after processing, over many halves.
struct Levels {
    double in = 0;
    double out = 0;
    double reduction_db() const { return to_db(in) - to_db(out); }
};

bool all_finite(std::span<const float> samples) {
    return std::ranges::all_of(samples, [](float sample) { return std::isfinite(sample); });
}

// A loudspeaker playing the looped speech and a microphone hearing only its
// echo: `count` halves from half `first` on. The far end is shown to the
// render side only while echo cancellation is on, as the engine does.
Levels play_echo(VoiceProcessor& processor, std::size_t first, std::size_t count) {
    Levels levels;
    std::size_t spoilt = 0;
    Half far{};
    Half near{};
    for (std::size_t half = first; half < first + count; ++half) {
        for (std::size_t i = 0; i < kHalf; ++i) {
            const std::size_t at = half * kHalf + i;
            far[i] = looped_speech(at);
            near[i] = at >= kEchoDelay ? kEchoGain * looped_speech(at - kEchoDelay) : 0.0f;
        }
        if (processor.settings().echo_cancellation) processor.analyze_render_chunk(far);
        levels.in += energy(near);
        processor.process_capture_half(near);
        levels.out += energy(near);
        if (!all_finite(near)) ++spoilt;
    }
    EXPECT_EQ(spoilt, 0u) << "halves with NaN or infinity among " << count << " from " << first;
    return levels;
}

class Noise {
public:
    Half next() {
        Half half;
        for (float& sample : half) sample = kNoiseLevel * normal_(random_);
        return half;
    }

private:
    std::mt19937 random_{7};
    std::normal_distribution<float> normal_{0.0f, 1.0f};
};

// Steady noise through the processor: the level change in dB over the
// halves after the first `settle`.
double noise_change_db(VoiceProcessor& processor, Noise& noise, std::size_t settle, std::size_t count) {
    Levels levels;
    for (std::size_t half = 0; half < settle + count; ++half) {
        Half samples = noise.next();
        const double in = energy(samples);
        processor.process_capture_half(samples);
        if (half < settle) continue;
        levels.in += in;
        levels.out += energy(samples);
    }
    return -levels.reduction_db();
}

class VoiceProcessorTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_GT(speech_halves(), 300u) << "no test speech in " << ZARVI_TEST_SPEECH; }
};

TEST_F(VoiceProcessorTest, EchoCancellationRemovesTheEchoOnlyWhenOn) {
    struct Case {
        bool echo_cancellation;
        double min_reduction_db;
        double max_reduction_db;
    };
    for (const Case& c : {Case{true, 20.0, 200.0}, Case{false, -1.0, 1.0}}) {
        SCOPED_TRACE(c.echo_cancellation);
        VoiceProcessor processor({c.echo_cancellation, NoiseSuppression::off, false});
        processor.set_echo_delay_hint(kDelayHintMs);
        play_echo(processor, 0, speech_halves());
        const Levels after = play_echo(processor, speech_halves(), speech_halves());
        EXPECT_GE(after.reduction_db(), c.min_reduction_db);
        EXPECT_LE(after.reduction_db(), c.max_reduction_db);
    }
}

TEST_F(VoiceProcessorTest, OnlyStandardUsesTheModuleSuppressor) {
    struct Case {
        NoiseSuppression suppression;
        double min_change_db;
        double max_change_db;
    };
    // The mildest level takes about 6 dB off; "strong" leaves the module's
    // suppressor off, and its output is the
    // denoiser's, which removes steady noise far more.
    for (const Case& c : {Case{NoiseSuppression::off, -1.0, 1.0}, Case{NoiseSuppression::standard, -9.0, -4.0},
                          Case{NoiseSuppression::strong, -200.0, -30.0}}) {
        SCOPED_TRACE(int(c.suppression));
        VoiceProcessor processor({false, c.suppression, false});
        Noise noise;
        const double change = noise_change_db(processor, noise, 200, 300);
        EXPECT_GE(change, c.min_change_db);
        EXPECT_LE(change, c.max_change_db);
    }
}

TEST_F(VoiceProcessorTest, AutoGainLiftsQuietSpeechOnlyWhenOn) {
    constexpr float kQuiet = 0.05f;  // peaks near -32 dBFS
    for (bool auto_gain : {true, false}) {
        SCOPED_TRACE(auto_gain);
        VoiceProcessor processor({false, NoiseSuppression::off, auto_gain});
        Levels levels;
        float peak = 0;
        for (std::size_t half = 0; half < 2 * speech_halves(); ++half) {
            Half samples;
            for (std::size_t i = 0; i < kHalf; ++i) samples[i] = kQuiet * looped_speech(half * kHalf + i);
            const double in = energy(samples);
            processor.process_capture_half(samples);
            if (half < speech_halves()) continue;
            levels.in += in;
            levels.out += energy(samples);
            for (float sample : samples) peak = std::max(peak, std::abs(sample));
        }
        if (auto_gain) {
            EXPECT_GE(-levels.reduction_db(), 15.0);
            EXPECT_LT(peak, 1.0f);
        } else {
            EXPECT_NEAR(levels.reduction_db(), 0.0, 1.0);
        }
    }
}

TEST_F(VoiceProcessorTest, TheGainControllerRestartsOnlyWhenAutoGainChanges) {
    constexpr float kQuiet = 0.02f;  // peaks near -40 dBFS
    VoiceProcessor processor({false, NoiseSuppression::off, true});
    for (std::size_t half = 0; half < 2 * speech_halves(); ++half) {
        Half samples;
        for (std::size_t i = 0; i < kHalf; ++i) samples[i] = kQuiet * looped_speech(half * kHalf + i);
        processor.process_capture_half(samples);
    }
    const double risen = processor.gain_db().value();
    ASSERT_GT(risen, 25.0);

    processor.update({true, NoiseSuppression::standard, true});
    EXPECT_EQ(processor.gain_db(), risen) << "another part's change reached the gain controller";
    processor.update({true, NoiseSuppression::standard, false});
    EXPECT_FALSE(processor.gain_db().has_value());
    processor.update({true, NoiseSuppression::standard, true});
    EXPECT_EQ(processor.gain_db(), 15.0) << "switched on again, it starts afresh";
}

TEST_F(VoiceProcessorTest, TheGainControllerLearnsNothingFromTheFarEndsEcho) {
    // What sounds like speech while the far end talks is its echo, even
    // after the canceller: the gain keeps its start.
    VoiceProcessor processor({true, NoiseSuppression::standard, true});
    processor.set_echo_delay_hint(kDelayHintMs);
    play_echo(processor, 0, 2 * speech_halves());
    EXPECT_LE(processor.gain_db().value(), 15.0);
}

// While the canceller adapts, at the start and after the echo path moved,
// what it leaves of the echo is as loud as speech and is not taken for the
// user's: through far-end talk heard back alone, the gain never rises.
TEST_F(VoiceProcessorTest, TheGainNeverRisesOnEchoWhileTheCancellerAdapts) {
    struct Stretch {
        std::size_t halves;
        std::size_t delay_samples;
    };
    constexpr std::size_t kSecond = 100;
    const Stretch stretches[] = {{8 * kSecond, 48 * 150}, {8 * kSecond, 48 * 180}, {8 * kSecond, 48 * 260}};
    VoiceProcessor processor({true, NoiseSuppression::standard, true});
    processor.set_echo_delay_hint(kDelayHintMs);
    double previous = *processor.gain_db();
    double largest_rise = -INFINITY;
    std::size_t half = 0;
    for (const Stretch& stretch : stretches) {
        for (std::size_t end = half + stretch.halves; half < end; ++half) {
            Half far;
            Half heard;
            for (std::size_t i = 0; i < kHalf; ++i) {
                const std::size_t at = half * kHalf + i;
                far[i] = looped_speech(at);
                heard[i] = at >= stretch.delay_samples ? kEchoGain * looped_speech(at - stretch.delay_samples) : 0.0f;
            }
            processor.analyze_render_chunk(far);
            processor.process_capture_half(heard);
            largest_rise = std::max(largest_rise, *processor.gain_db() - previous);
            previous = *processor.gain_db();
        }
    }
    EXPECT_LE(largest_rise, 0.0);
}

// Once the canceller has converged, the user talking over the far end keeps
// the lift the gain gives it when no echo comes back: the canceller lets
// through only parts of the user's words, and what it leaves between them
// must not take that lift back.
TEST_F(VoiceProcessorTest, DoubleTalkAfterConvergenceKeepsTheUsersGain) {
    constexpr std::size_t kSecond = 100;
    constexpr std::size_t kNearFrom = 8 * kSecond;
    constexpr std::size_t kHalves = 14 * kSecond;
    constexpr float kNearGain = 0.5f;  // as loud as the echo
    constexpr double kMaxNearEndLossDb = 6.0;
    const std::size_t near_offset = speech().size() / 2;
    // The level sent on the halves where the user talks.
    const auto sent_db = [&](float echo_gain) {
        VoiceProcessor processor({true, NoiseSuppression::standard, true});
        processor.set_echo_delay_hint(kDelayHintMs);
        double sent = 0;
        for (std::size_t half = 0; half < kHalves; ++half) {
            Half far;
            Half heard;
            for (std::size_t i = 0; i < kHalf; ++i) {
                const std::size_t at = half * kHalf + i;
                far[i] = looped_speech(at);
                heard[i] = at >= kEchoDelay ? echo_gain * looped_speech(at - kEchoDelay) : 0.0f;
                if (half >= kNearFrom) heard[i] += kNearGain * looped_speech(at + near_offset);
            }
            processor.analyze_render_chunk(far);
            processor.process_capture_half(heard);
            if (half >= kNearFrom) sent += energy(heard);
        }
        return to_db(sent);
    };
    EXPECT_LE(sent_db(0.0f) - sent_db(kEchoGain), kMaxNearEndLossDb);
}

// Noisy speech, the denoiser's own output beside the processor's: with
// "strong" the half becomes the denoiser's output, scaled back and clamped.
// `gain` overdrives the input past full scale.
class DenoiserReference {
public:
    explicit DenoiserReference(float gain) : gain_(gain) {}

    Half next_input(std::size_t half) {
        Half samples = noise_.next();
        for (std::size_t i = 0; i < kHalf; ++i) samples[i] = gain_ * (samples[i] + looped_speech(half * kHalf + i));
        return samples;
    }

    // The denoiser's output for the input, in the ±1 range.
    Half expected(const Half& input) {
        Half scaled;
        Half out;
        for (std::size_t i = 0; i < kHalf; ++i) scaled[i] = std::clamp(input[i], -1.0f, 1.0f) * 32768.0f;
        denoiser_.process(scaled, out);
        for (float& sample : out) sample = std::clamp(sample / 32768.0f, -1.0f, 1.0f);
        return out;
    }

private:
    float gain_;
    Noise noise_;
    Denoiser denoiser_;
};

struct Deviation {
    double reference = 0;
    double difference = 0;
    void add(const Half& expected, const Half& got) {
        reference += energy(expected);
        for (std::size_t i = 0; i < kHalf; ++i) difference += double(expected[i] - got[i]) * (expected[i] - got[i]);
    }
    double db() const { return to_db(difference) - to_db(reference); }
};

TEST_F(VoiceProcessorTest, StrongGivesTheDenoisersScaledClampedOutput) {
    for (float gain : {1.0f, 8.0f}) {
        SCOPED_TRACE(gain);
        VoiceProcessor processor({false, NoiseSuppression::strong, false});
        DenoiserReference reference(gain);
        Deviation deviation;
        float peak = 0;
        for (std::size_t half = 0; half < speech_halves(); ++half) {
            Half samples = reference.next_input(half);
            const Half expected = reference.expected(samples);
            processor.process_capture_half(samples);
            deviation.add(expected, samples);
            for (float sample : samples) peak = std::max(peak, std::abs(sample));
        }
        EXPECT_LT(deviation.db(), -40.0);
        EXPECT_LE(peak, 1.0f);
        EXPECT_GT(peak, 0.1f);
    }
}

TEST_F(VoiceProcessorTest, SwitchingBetweenOffAndStrongKeepsTheDenoiser) {
    VoiceProcessor processor({false, NoiseSuppression::strong, false});
    DenoiserReference reference(1.0f);
    Deviation after_return;
    for (std::size_t half = 0; half < 400; ++half) {
        if (half == 200) processor.update({false, NoiseSuppression::off, false});
        if (half == 300) processor.update({false, NoiseSuppression::strong, false});
        Half samples = reference.next_input(half);
        const Half expected = reference.expected(samples);
        processor.process_capture_half(samples);
        // A fresh denoiser would differ most in its first frames.
        if (half >= 300 && half < 320) after_return.add(expected, samples);
    }
    EXPECT_LT(after_return.db(), -40.0);
}

TEST_F(VoiceProcessorTest, BadSamplesPassAsSilenceAndSpoilNothing) {
    for (const Processing& settings :
         {Processing{false, NoiseSuppression::strong, false}, Processing{false, NoiseSuppression::off, false},
          Processing{true, NoiseSuppression::standard, true}}) {
        SCOPED_TRACE(int(settings.noise_suppression));
        VoiceProcessor processor(settings);
        processor.set_echo_delay_hint(kDelayHintMs);
        DenoiserReference reference(1.0f);
        Half bad = reference.next_input(0);
        bad[10] = NAN;
        bad[20] = INFINITY;
        bad[30] = 1e30f;
        processor.process_capture_half(bad);
        EXPECT_TRUE(all_finite(bad));
        for (std::size_t half = 1; half < 100; ++half) {
            Half samples = reference.next_input(half);
            const float probability = processor.process_capture_half(samples);
            ASSERT_TRUE(all_finite(samples)) << half;
            ASSERT_FALSE(std::isnan(probability)) << half;
        }
    }
}

TEST_F(VoiceProcessorTest, TheEchoPathIsMeasuredEvenAfterBadSamples) {
    VoiceProcessor processor({true, NoiseSuppression::standard, true});
    processor.set_echo_delay_hint(kDelayHintMs);
    play_echo(processor, 0, 100);
    Half bad{};
    bad[5] = NAN;
    bad[6] = INFINITY;
    processor.analyze_render_chunk(bad);
    processor.process_capture_half(bad);
    play_echo(processor, 101, 6 * 100);
    ASSERT_TRUE(processor.measured_echo_delay_ms());
    EXPECT_NEAR(*processor.measured_echo_delay_ms(), 60, 10);
    EXPECT_EQ(processor.echo_delay_hint(), kDelayHintMs) << "the hint stays what the streams tell";
}

// The mean voice probability of the halves that hold sound.
struct Probabilities {
    double speech;
    double noise;
};
Probabilities mean_probabilities(VoiceProcessor& processor) {
    double sum = 0;
    std::size_t count = 0;
    for (std::size_t half = 0; half < speech_halves(); ++half) {
        Half samples;
        std::copy_n(speech().begin() + std::ptrdiff_t(half * kHalf), kHalf, samples.begin());
        const bool loud = level_db(samples) > -40.0;
        const float probability = processor.process_capture_half(samples);
        if (loud) {
            sum += probability;
            ++count;
        }
    }
    const double on_speech = sum / double(count);
    Noise noise;
    sum = 0;
    for (std::size_t half = 0; half < 300; ++half) {
        Half samples = noise.next();
        const float probability = processor.process_capture_half(samples);
        if (half >= 100) sum += probability;
    }
    return {on_speech, sum / 200.0};
}

TEST_F(VoiceProcessorTest, VoiceProbabilityIsHighOnSpeechAndLowOnNoise) {
    struct Case {
        Processing settings;
        bool by_update;
    };
    const Processing all_off{false, NoiseSuppression::off, false};
    const Processing all_on{true, NoiseSuppression::standard, true};
    for (const Case& c : {Case{all_on, false}, Case{all_off, false}, Case{all_off, true}}) {
        SCOPED_TRACE(::testing::Message() << c.settings.echo_cancellation << " by update " << c.by_update);
        VoiceProcessor processor(c.by_update ? all_on : c.settings);
        if (c.by_update) processor.update(c.settings);
        processor.set_echo_delay_hint(kDelayHintMs);
        const Probabilities probabilities = mean_probabilities(processor);
        EXPECT_GT(probabilities.speech, 0.8);
        EXPECT_LT(probabilities.noise, 0.3);
    }
}

TEST_F(VoiceProcessorTest, UpdateRebuildsOnlyTheChangedPart) {
    const std::size_t early = 100;  // 1 s after the change
    struct Case {
        const char* name;
        Processing before;
        Processing after;
        // Whether the echo canceller has to learn the echo path again.
        bool restarts_echo_canceller;
    };
    const Case cases[] = {
        {"auto gain off", {true, NoiseSuppression::off, true}, {true, NoiseSuppression::off, false}, false},
        {"suppressor on", {true, NoiseSuppression::off, false}, {true, NoiseSuppression::standard, false}, false},
        {"echo cancellation off", {true, NoiseSuppression::off, false}, {false, NoiseSuppression::off, false}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VoiceProcessor processor(c.before);
        processor.set_echo_delay_hint(kDelayHintMs);
        play_echo(processor, 0, 2 * speech_halves());
        processor.update(c.after);
        EXPECT_EQ(processor.settings(), c.after);
        // Off and at once on again: a changed setting whose part restarts.
        processor.update({true, c.after.noise_suppression, c.after.auto_gain});
        const double reduction = play_echo(processor, 2 * speech_halves(), early).reduction_db();
        // Kept, it removes about 40 dB at once; started afresh, about 20.
        if (c.restarts_echo_canceller) {
            EXPECT_LT(reduction, 30.0);
        } else {
            EXPECT_GE(reduction, 30.0);
        }
    }
}

TEST_F(VoiceProcessorTest, UpdateSwitchesTheModuleSuppressor) {
    struct Case {
        NoiseSuppression before;
        NoiseSuppression after;
        double min_change_db;
        double max_change_db;
    };
    for (const Case& c : {Case{NoiseSuppression::off, NoiseSuppression::standard, -9.0, -4.0},
                          Case{NoiseSuppression::standard, NoiseSuppression::off, -1.0, 1.0}}) {
        SCOPED_TRACE(int(c.after));
        VoiceProcessor processor({false, c.before, false});
        Noise noise;
        noise_change_db(processor, noise, 200, 0);
        processor.update({false, c.after, false});
        const double change = noise_change_db(processor, noise, 200, 300);
        EXPECT_GE(change, c.min_change_db);
        EXPECT_LE(change, c.max_change_db);
    }
}

TEST_F(VoiceProcessorTest, EchoStatsOnlyOnceEchoCancellationWasOn) {
    VoiceProcessor processor({false, NoiseSuppression::standard, true});
    processor.set_echo_delay_hint(kDelayHintMs);
    EXPECT_EQ(processor.echo_delay_hint(), kDelayHintMs);
    play_echo(processor, 0, speech_halves());
    const auto before = processor.echo_stats();
    EXPECT_FALSE(before.median_delay_ms.has_value());
    EXPECT_FALSE(before.delay_ms.has_value());
    EXPECT_FALSE(before.erle_db.has_value());

    processor.update({true, NoiseSuppression::standard, true});
    // One version of the module reports a median delay, the other only its
    // current estimate.
    std::optional<std::int32_t> delay;
    std::optional<double> erle;
    for (std::size_t half = 0; half < 2 * speech_halves(); half += 100) {
        play_echo(processor, speech_halves() + half, 100);
        const auto stats = processor.echo_stats();
        if (const auto reported = stats.median_delay_ms ? stats.median_delay_ms : stats.delay_ms) delay = reported;
        if (stats.erle_db) erle = stats.erle_db;
    }
    ASSERT_TRUE(delay.has_value());
    EXPECT_GE(*delay, 0);
    EXPECT_LE(*delay, 500);
    ASSERT_TRUE(erle.has_value());
    EXPECT_GT(*erle, 10.0);
}

}  // namespace
}  // namespace zarvi::voice
