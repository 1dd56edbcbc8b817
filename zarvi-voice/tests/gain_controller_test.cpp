// The capture path's gain controller inside the real processing chain (the
// module with its own parts off, the denoiser giving the voice
// probability), on speech spoken at build time.
#include "engine/gain_controller.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include "engine/voice_processor.hpp"
#include "support/test_speech.hpp"

namespace zarvi::voice {
namespace {

using testing::level_db;
using testing::test_speech;

constexpr std::size_t kHalfFrame = VoiceProcessor::kHalfFrame;
constexpr std::size_t kSecond = 100;  // halves
using Half = std::array<float, kHalfFrame>;

constexpr double kTargetPeakDbfs = -GainController::kHeadroomDb;
constexpr double kMaxStepDb = GainController::kMaxGainChangeDbPerSecond / double(kSecond);

double peak_dbfs(std::span<const float> samples) {
    float peak = 0;
    for (float sample : samples) peak = std::max(peak, std::fabs(sample));
    return 20.0 * std::log10(double(peak) + 1e-30);
}

// Makes one input half from the half's index.
using Source = std::function<Half(std::size_t)>;

// The test speech looped, scaled so that its peak is `peak` dBFS.
Source speech_at(double peak) {
    const double scale = std::pow(10.0, (peak - peak_dbfs(test_speech())) / 20.0);
    return [scale](std::size_t half) {
        Half samples;
        for (std::size_t i = 0; i < kHalfFrame; ++i) {
            samples[i] = float(scale * test_speech()[(half * kHalfFrame + i) % test_speech().size()]);
        }
        return samples;
    };
}

// Steady white noise at a mean-square level of `level` dBFS.
Source noise_at(double level) {
    auto random = std::make_shared<std::mt19937>(11);
    const float sigma = float(std::pow(10.0, level / 20.0));
    return [random, sigma](std::size_t) {
        std::normal_distribution<float> normal(0.0f, sigma);
        Half samples;
        for (float& sample : samples) sample = normal(*random);
        return samples;
    };
}

// The chain with only the gain controller at work, and what it did per half.
class GainRun {
public:
    GainRun() : processor_({false, NoiseSuppression::off, true}) {}

    void play(const Source& source, std::size_t halves) {
        for (std::size_t half = 0; half < halves; ++half) {
            Half samples = source(half);
            inputs_.push_back(samples);
            processor_.process_capture_half(samples);
            outputs_.push_back(samples);
            gains_.push_back(*processor_.gain_db());
        }
    }

    const std::vector<double>& gains() const { return gains_; }
    double gain() const { return gains_.back(); }
    const std::vector<Half>& inputs() const { return inputs_; }
    const std::vector<Half>& outputs() const { return outputs_; }

    // The level that a tenth of the sounding halves' peaks reach, over the
    // last `halves`: the speech's peaks, as the headroom counts them.
    double speech_peak_dbfs(std::size_t halves) const {
        const double sounding_db = level_db(loudest_input()) - 30.0;
        std::vector<double> peaks;
        for (std::size_t half = outputs_.size() - halves; half < outputs_.size(); ++half) {
            if (level_db(inputs_[half]) < sounding_db) continue;
            peaks.push_back(peak_dbfs(outputs_[half]));
        }
        std::ranges::sort(peaks);
        return peaks[std::size_t(0.9 * double(peaks.size() - 1))];
    }

    float largest_output() const {
        float largest = 0;
        for (const Half& half : outputs_)
            for (float sample : half) largest = std::max(largest, std::fabs(sample));
        return largest;
    }

private:
    std::span<const float> loudest_input() const {
        return *std::ranges::max_element(inputs_, {}, [](const Half& half) { return level_db(half); });
    }

    VoiceProcessor processor_;
    std::vector<Half> inputs_;
    std::vector<Half> outputs_;
    std::vector<double> gains_;
};

class GainControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GT(test_speech().size(), 300 * kHalfFrame) << "no test speech in " << ZARVI_TEST_SPEECH;
    }
};

TEST_F(GainControllerTest, StartsAtFifteenDecibels) {
    GainRun run;
    // Speech loud enough to pull the gain down at once, so the start shows.
    const Source loud = speech_at(-6.0);
    std::size_t first_sounding = 0;
    while (level_db(loud(first_sounding)) < -60.0) ++first_sounding;
    run.play(loud, first_sounding + 1);
    EXPECT_NEAR(run.gains().front(), GainController::kInitialGainDb, kMaxStepDb + 1e-9);
    const Half& in = run.inputs().back();
    const Half& out = run.outputs().back();
    // Below the limiter's ceiling: what comes out is the gain alone.
    ASSERT_LT(peak_dbfs(out), 0.0);
    EXPECT_NEAR(level_db(out) - level_db(in), GainController::kInitialGainDb, 0.5);
}

TEST_F(GainControllerTest, NeverMovesFasterThanSixDecibelsASecond) {
    struct Case {
        const char* what;
        std::vector<std::pair<Source, std::size_t>> parts;
    };
    const Case cases[] = {
        {"quiet speech lifts it", {{speech_at(-50.0), 8 * kSecond}}},
        {"loud speech lowers it", {{speech_at(0.0), 5 * kSecond}}},
        {"loud noise after quiet speech lowers it", {{speech_at(-45.0), 8 * kSecond}, {noise_at(-40.0), 4 * kSecond}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GainRun run;
        for (const auto& [source, halves] : c.parts) run.play(source, halves);
        const auto& gains = run.gains();
        double step = std::fabs(gains.front() - GainController::kInitialGainDb);
        double per_second = 0;
        double range = 0;
        for (std::size_t half = 1; half < gains.size(); ++half) {
            step = std::max(step, std::fabs(gains[half] - gains[half - 1]));
            range = std::max(range, std::fabs(gains[half] - GainController::kInitialGainDb));
            if (half >= kSecond) per_second = std::max(per_second, std::fabs(gains[half] - gains[half - kSecond]));
        }
        EXPECT_LE(step, kMaxStepDb + 1e-9);
        EXPECT_LE(per_second, GainController::kMaxGainChangeDbPerSecond + 1e-6);
        // The limit was reached: the gain had far to go.
        EXPECT_GE(range, 15.0);
        EXPECT_GE(per_second, GainController::kMaxGainChangeDbPerSecond - 0.1);
    }
}

TEST_F(GainControllerTest, HoldsOnNoiseAndKeepsItBelowTheCeiling) {
    struct Case {
        const char* what;
        double speech_peak;  // none when NaN
        double noise_level;
        // Where the gain must end: held, or as low as the ceiling demands.
        bool held;
    };
    const Case cases[] = {
        {"faint noise from the start", NAN, -75.0, true},
        {"faint noise after quiet speech", -40.0, -95.0, true},
        {"noise that the speech's gain would lift past the ceiling", -40.0, -60.0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GainRun run;
        if (!std::isnan(c.speech_peak)) run.play(speech_at(c.speech_peak), 10 * kSecond);
        const double before = run.gains().empty() ? GainController::kInitialGainDb : run.gain();
        // The background's minimum looks back 2 s, and the gain then moves
        // at its own pace.
        run.play(noise_at(c.noise_level), 8 * kSecond);
        if (c.held) {
            // Where speech left it still moving, it may finish its step.
            EXPECT_LE(std::ranges::max(std::span(run.gains()).last(8 * kSecond)), before + 1.0)
                << "the noise lifted the gain";
            EXPECT_GE(run.gain(), before - 1.0);
        } else {
            EXPECT_LT(run.gain(), before - 10.0);
        }
        EXPECT_LE(level_db(run.outputs().back()), GainController::kMaxOutputNoiseDbfs + 1.0);
    }
}

TEST_F(GainControllerTest, ReachesTheTargetOnQuietSpeech) {
    for (double peak : {-50.0, -40.0, -30.0}) {
        SCOPED_TRACE(peak);
        GainRun run;
        run.play(speech_at(peak), 14 * kSecond);
        EXPECT_NEAR(run.speech_peak_dbfs(4 * kSecond), kTargetPeakDbfs, 3.0);
    }
}

TEST_F(GainControllerTest, NeverClips) {
    struct Case {
        const char* what;
        double quiet_peak;  // none when NaN
        double loud_peak;
    };
    const Case cases[] = {
        {"full-scale speech at the initial gain", NAN, 0.0},
        {"speech past full scale after the gain rose on quiet speech", -45.0, 6.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GainRun run;
        if (!std::isnan(c.quiet_peak)) run.play(speech_at(c.quiet_peak), 8 * kSecond);
        run.play(speech_at(c.loud_peak), 3 * kSecond);
        EXPECT_LE(run.largest_output(), 1.0f);
    }
}

}  // namespace
}  // namespace zarvi::voice
