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
// The settings promised to the user, stated here on their own so that a
// change of the controller's constants shows.
constexpr double kMaxGainDb = 50.0;
constexpr double kMaxGainChangeDbPerSecond = 6.0;
constexpr double kMaxOutputNoiseDbfs = -50.0;
constexpr double kMaxStepDb = kMaxGainChangeDbPerSecond / double(kSecond);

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
    // Halves that the voice detector has not yet heard as speech are held
    // at the noise ceiling; from the second after its verdict on, what
    // comes out is the gain alone.
    constexpr std::size_t kVoiceHeardHalves = 4;
    run.play(loud, first_sounding + kVoiceHeardHalves);
    EXPECT_NEAR(run.gains().front(), GainController::kInitialGainDb, kMaxStepDb + 1e-9);
    EXPECT_NEAR(run.gain(), GainController::kInitialGainDb, double(first_sounding + kVoiceHeardHalves) * kMaxStepDb);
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
        EXPECT_LE(per_second, kMaxGainChangeDbPerSecond + 1e-6);
        // The limit was reached: the gain had far to go.
        EXPECT_GE(range, 15.0);
        EXPECT_GE(per_second, kMaxGainChangeDbPerSecond - 0.1);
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

TEST_F(GainControllerTest, StopsAtFiftyDecibels) {
    // Speech this faint asks for more than the largest gain.
    GainRun run;
    run.play(speech_at(-62.0), 14 * kSecond);
    EXPECT_LE(std::ranges::max(run.gains()), kMaxGainDb + 1e-9);
    EXPECT_NEAR(run.gain(), kMaxGainDb, 1e-6);
}

// The noise ceiling holds the gain back through its aim: the gain applied
// falls at its own pace, never in one step, so the noise does not pump.
TEST_F(GainControllerTest, NoiseAfterQuietSpeechFallsUnderTheCeilingAtTheGainsPace) {
    GainRun run;
    run.play(speech_at(-40.0), 10 * kSecond);
    EXPECT_GE(run.speech_peak_dbfs(4 * kSecond), -26.0) << "the quiet speech was lifted";
    const double gain_before = run.gain();
    constexpr double kNoiseDbfs = -62.0;
    run.play(noise_at(kNoiseDbfs), 10 * kSecond);
    // Noise this loud would leave at about -62 + the gain without the ceiling.
    const double excess_db = gain_before + kNoiseDbfs - kMaxOutputNoiseDbfs;
    ASSERT_GT(excess_db, 10.0);
    const auto noise = std::span(run.outputs()).last(10 * kSecond);
    // The background's minimum takes up to 2 s to reach the noise.
    const auto under_from = std::size_t((2.0 + excess_db / kMaxGainChangeDbPerSecond + 0.5) * double(kSecond));
    ASSERT_LT(under_from, noise.size());
    double loudest_db = -200.0;
    for (const Half& half : noise.subspan(under_from)) loudest_db = std::max(loudest_db, level_db(half));
    EXPECT_LE(loudest_db, kMaxOutputNoiseDbfs);
    const auto gains = std::span(run.gains()).last(10 * kSecond + 1);
    for (std::size_t half = 1; half < gains.size(); ++half)
        ASSERT_LE(std::fabs(gains[half] - gains[half - 1]), kMaxStepDb + 1e-9) << "half " << half;
}

// What leaves is the gain applied: measured on the samples, it moves no
// faster than the gain's pace from one half to the next, through speech,
// its pauses and its onsets.
TEST_F(GainControllerTest, TheAppliedGainKeepsThePaceBetweenHalves) {
    constexpr double kSpeechPeakDbfs = -30.0;
    constexpr double kNoiseDbfs = -70.0;
    // A half's level change is a ramp averaged over its samples.
    constexpr double kRampToleranceDb = 0.05;
    const Source speech = speech_at(kSpeechPeakDbfs);
    const Source noise = noise_at(kNoiseDbfs);
    GainRun run;
    run.play(
        [&](std::size_t half) {
            Half mixed = speech(half);
            const Half background = noise(half);
            for (std::size_t i = 0; i < kHalfFrame; ++i) mixed[i] += background[i];
            return mixed;
        },
        12 * kSecond);
    double previous = NAN;
    double largest_step = 0;
    for (std::size_t half = 0; half < run.outputs().size(); ++half) {
        const double applied = level_db(run.outputs()[half]) - level_db(run.inputs()[half]);
        if (!std::isnan(previous)) largest_step = std::max(largest_step, std::fabs(applied - previous));
        previous = applied;
    }
    EXPECT_LE(largest_step, kMaxStepDb + kRampToleranceDb);
    ASSERT_LT(run.largest_output(), 1.0f) << "the limiter took part";
}

// The gain controller alone, fed what the chain tells it about each half:
// the far end's state, and how much the echo canceller took from what the
// microphone heard.
class FarEndRun {
public:
    // By default the voice detector hears speech: the residual echo of
    // speech sounds like speech. Later calls go on with the source.
    void play(const Source& source, std::size_t halves, GainController::FarEnd far_end, double canceller_took_db,
              float voice_probability = 0.95f) {
        for (std::size_t index = 0; index < halves; ++index) {
            Half half = source(played_++);
            const double in_db = level_db(half);
            const double captured = std::pow(10.0, (in_db + canceller_took_db) / 10.0);
            controller_.process(
                half, {.voice_probability = voice_probability, .far_end = far_end, .captured_mean_square = captured});
            lifts_db_.push_back(in_db > -100.0 ? level_db(half) - in_db : NAN);
            gains_.push_back(controller_.gain_db());
        }
    }

    double gain() const { return gains_.back(); }
    double gain_at(std::size_t half) const { return gains_[half]; }
    // The largest level change that a sounding half went through, after the
    // first (which ramps from the initial gain).
    double largest_lift_db() const { return lift_range(1, lifts_db_.size()).second; }
    double largest_gain(std::size_t from) const {
        return *std::max_element(gains_.begin() + std::ptrdiff_t(from), gains_.end());
    }
    // The largest rise of the gain from one half to the next, from the start.
    double largest_rise_db() const {
        double rise = gains_.front() - GainController::kInitialGainDb;
        for (std::size_t half = 1; half < gains_.size(); ++half) rise = std::max(rise, gains_[half] - gains_[half - 1]);
        return rise;
    }
    // The smallest and largest lift of the sounding halves among [first, last).
    std::pair<double, double> lift_range(std::size_t first, std::size_t last) const {
        std::pair<double, double> range{INFINITY, -INFINITY};
        for (std::size_t half = first; half < last; ++half) {
            if (std::isnan(lifts_db_[half])) continue;
            range = {std::min(range.first, lifts_db_[half]), std::max(range.second, lifts_db_[half])};
        }
        return range;
    }
    std::size_t played() const { return played_; }

private:
    GainController controller_;
    std::vector<double> lifts_db_;
    std::vector<double> gains_;
    std::size_t played_ = 0;
};

TEST_F(GainControllerTest, FarEndTalkLiftsOnlyTheNearEndsVoice) {
    using FarEnd = GainController::FarEnd;
    struct Case {
        const char* what;
        double speech_peak;
        FarEnd far_end;
        double canceller_took_db;
        float voice_probability;
        // Where the gain must be after 8 s: held at its start, or moved
        // past this towards the speech's target.
        bool held;
        double passed_db;
    };
    const Case cases[] = {
        {"residual echo during far-end single talk", -45.0, FarEnd::talking, 30.0, 0.95f, true, 0},
        {"echo before its path is known", -45.0, FarEnd::talking_unjudged, 0.0, 0.95f, true, 0},
        {"quiet near-end speech over the echo", -40.0, FarEnd::talking, 3.0, 0.95f, false, 30.0},
        {"a loud microphone over the echo", -3.0, FarEnd::talking, 3.0, 0.95f, false, 6.0},
        // The canceller's suppression garbles double talk for the detector.
        {"near-end speech over the echo, not heard as voice", -40.0, FarEnd::talking, 3.0, 0.0f, false, 30.0},
        {"residual echo not heard as voice", -45.0, FarEnd::talking, 30.0, 0.0f, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FarEndRun run;
        run.play(speech_at(c.speech_peak), 8 * kSecond, c.far_end, c.canceller_took_db, c.voice_probability);
        if (c.held) {
            // What the canceller left goes out at unity once the gain has
            // come down at its pace from where it started, and nothing
            // lifts it on the way.
            EXPECT_LE(run.largest_rise_db(), 0.0) << "the echo lifted the gain";
            EXPECT_NEAR(run.gain(), 0.0, 1e-9);
            EXPECT_LE(run.lift_range(3 * kSecond, run.played()).second, 0.01) << "what the canceller left was lifted";
        } else if (c.speech_peak > kTargetPeakDbfs) {
            EXPECT_LT(run.gain(), c.passed_db);
        } else {
            EXPECT_GT(run.gain(), c.passed_db);
            EXPECT_GT(run.largest_lift_db(), c.passed_db);
        }
    }
}

// In double talk the canceller mutes parts of the near end's words: the
// lift holds through them for a moment after the near end was last heard,
// the gain stays for a while longer between such parts, then comes down at
// its pace towards unity for what the canceller left.
TEST_F(GainControllerTest, DoubleTalkKeepsTheGainBetweenThePartsOfTheNearEndsWordsThenReleasesIt) {
    using FarEnd = GainController::FarEnd;
    constexpr std::size_t kHeldHalves = 30;  // 300 ms: lifted as speech
    // The hold and then the near end's presence: 1.9 s.
    constexpr std::size_t kPresentHalves = 180;
    constexpr std::size_t kReleasedFrom = 200;
    constexpr std::size_t kMutedHalves = 3 * kSecond;
    constexpr double kHeldLiftDb = 10.0;
    FarEndRun run;
    const Source speech = speech_at(-40.0);
    run.play(speech, 4 * kSecond, FarEnd::talking, 3.0);
    ASSERT_GT(run.gain(), kHeldLiftDb);
    const double gain_before = run.gain();
    const std::size_t muted_from = run.played();
    run.play(speech, kMutedHalves, FarEnd::talking, 40.0);
    EXPECT_GE(run.lift_range(muted_from, muted_from + kHeldHalves).first, kHeldLiftDb) << "the lift stopped at once";
    EXPECT_GE(run.gain_at(muted_from + kPresentHalves), gain_before)
        << "the gain was taken back between the near end's words";
    EXPECT_LE(run.gain(), run.largest_gain(muted_from) - kMaxStepDb * double(kMutedHalves - kReleasedFrom))
        << "the lift never stopped";
}

}  // namespace
}  // namespace zarvi::voice
