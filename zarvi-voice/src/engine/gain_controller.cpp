#include "engine/gain_controller.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zarvi::voice {
namespace {

constexpr double kHalfSeconds = 0.01;
// Below any microphone's own noise; the level given for digital silence.
constexpr double kSilenceDbfs = -120.0;
constexpr double kDoubleInfinity = std::numeric_limits<double>::infinity();

// A half counts as speech when the voice detector says so and it stands
// clearly above the background.
constexpr float kSpeechProbability = 0.5f;
constexpr double kSpeechOverNoiseDb = 6.0;

// The speech level follows louder peaks within about 50 ms and quieter
// ones over about 2 s, so it settles near the loudest tenth of the peaks.
constexpr double kLevelAttackSeconds = 0.05;
constexpr double kLevelReleaseSeconds = 2.0;
// The background's energy is averaged over about 20 ms before its minimum
// is taken: enough to keep the minimum from single quiet halves of noise,
// short enough that the gaps between words still reach the background.
constexpr double kNoiseSmoothingSeconds = 0.02;
// That minimum lies below the background's mean by up to this much:
// measured 1.5 dB on pink noise and 0.6 dB on a fan's hum.
constexpr double kNoiseMinimumBiasDb = 2.0;

// During far-end talk the canceller takes far more than this from echo
// alone; where it took less, the near end talks over the echo.
constexpr double kEchoRemovedDb = 18.0;
// Where it took less than this, the near end talks whatever the voice
// detector says: in double talk the canceller's own suppression garbles
// the near end's speech, and the detector, which hears it after the
// canceller, takes most of it for noise.
constexpr double kEchoBarelyRemovedDb = 12.0;
// Once the near end was heard over the echo, it counts as talking for this
// long after, whatever the canceller took: in double talk the canceller
// mutes parts of the near end's syllables, which the gain would otherwise
// leave out of its lift and its level. Longer holds lift more of what the
// canceller left between the near end's words, and learn from it a level
// too low for a loud microphone.
constexpr double kDoubleTalkHoldSeconds = 0.4;
// Both sides of that comparison are averaged over about 30 ms: in the
// decaying tail of an echoed word the canceller's output and its input are
// both tiny, and their ratio from one half alone says nothing.
constexpr double kEchoRemovalSmoothingSeconds = 0.03;
// Halves without the near end's speech are kept this far under the noise
// ceiling, so that the ramps between halves of unequal level stay under it.
constexpr double kNoiseCeilingMarginDb = 1.0;

constexpr double kMaxGainStepDb = GainController::kMaxGainChangeDbPerSecond * kHalfSeconds;
constexpr int kDoubleTalkHoldHalves = int(kDoubleTalkHoldSeconds / kHalfSeconds + 0.5);
// In double talk the canceller lets through only parts of the near end's
// words, often a second apart. For this long after the hold of the last of
// them, the halves between aim at the speech's gain rather than at unity:
// at the gain's pace, aiming at unity there would take back what the near
// end's words got, and the near end would lose the gain it had.
constexpr double kNearEndPresentSeconds = 1.5;
constexpr int kNearEndPresentHalves = int(kNearEndPresentSeconds / kHalfSeconds + 0.5);

double share_per_half(double time_constant_seconds) { return 1.0 - std::exp(-kHalfSeconds / time_constant_seconds); }

const double kLevelAttack = share_per_half(kLevelAttackSeconds);
const double kLevelRelease = share_per_half(kLevelReleaseSeconds);
const double kNoiseSmoothing = share_per_half(kNoiseSmoothingSeconds);
const double kEchoRemovalSmoothing = share_per_half(kEchoRemovalSmoothingSeconds);

double power_to_db(double power) {
    return power > 0.0 ? std::max(10.0 * std::log10(power), kSilenceDbfs) : kSilenceDbfs;
}

double db_to_factor(double db) { return std::pow(10.0, db / 20.0); }

struct HalfMeasure {
    double mean_square = 0;
    double peak = 0;
};

HalfMeasure measure(std::span<const float> half) {
    HalfMeasure measured;
    for (float sample : half) {
        measured.mean_square += double(sample) * sample;
        measured.peak = std::max(measured.peak, std::fabs(double(sample)));
    }
    measured.mean_square /= double(half.size());
    return measured;
}

}  // namespace

void GainController::SpeechLevel::add(double peak_dbfs) {
    if (!level_dbfs_) {
        level_dbfs_ = peak_dbfs;
        return;
    }
    const double share = peak_dbfs > *level_dbfs_ ? kLevelAttack : kLevelRelease;
    *level_dbfs_ += (peak_dbfs - *level_dbfs_) * share;
}

GainController::NoiseFloor::NoiseFloor() : block_min_(kDoubleInfinity) { block_minima_.fill(kDoubleInfinity); }

void GainController::NoiseFloor::add(double mean_square) {
    smoothed_ = smoothed_ ? *smoothed_ + (mean_square - *smoothed_) * kNoiseSmoothing : mean_square;
    block_min_ = std::min(block_min_, *smoothed_);
    if (++block_halves_ == kBlockHalves) {
        block_minima_[block_index_] = block_min_;
        block_index_ = (block_index_ + 1) % kBlocks;
        block_min_ = kDoubleInfinity;
        block_halves_ = 0;
    }
}

double GainController::NoiseFloor::dbfs() const {
    return power_to_db(std::min(block_min_, *std::ranges::min_element(block_minima_))) + kNoiseMinimumBiasDb;
}

double GainController::speech_target_db() const {
    const auto level = speech_level_.dbfs();
    const double for_speech = level ? -kHeadroomDb - *level : kInitialGainDb;
    // The noise ceiling only holds back lifting: it never cuts the level
    // below what the microphone gives.
    const double noise_allows = std::max(kMaxOutputNoiseDbfs - noise_floor_.dbfs(), 0.0);
    return std::min({for_speech, noise_allows, kMaxGainDb});
}

bool GainController::near_end_talking(double mean_square, const Conditions& conditions) {
    // The hold runs out in every half, sounding or not.
    const bool held = conditions.far_end == FarEnd::talking && double_talk_halves_ > 0;
    double_talk_halves_ = held ? double_talk_halves_ - 1 : 0;
    if (power_to_db(mean_square) < noise_floor_.dbfs() + kSpeechOverNoiseDb) return false;
    // A NaN probability fails the comparison and so counts as no speech.
    const bool voice = conditions.voice_probability >= kSpeechProbability;
    switch (conditions.far_end) {
    case FarEnd::silent:
        return voice;
    case FarEnd::talking: {
        const double removed_db = power_to_db(removal_.heard) - power_to_db(removal_.left);
        if (conditions.heard_over_echo &&
            (removed_db < kEchoBarelyRemovedDb || (voice && removed_db < kEchoRemovedDb))) {
            double_talk_halves_ = kDoubleTalkHoldHalves;
            return true;
        }
        return held;
    }
    default:
        return false;
    }
}

void GainController::process(std::span<float, kHalfFrame> half, const Conditions& conditions) {
    const HalfMeasure measured = measure(half);
    noise_floor_.add(measured.mean_square);
    removal_.heard += (conditions.captured_mean_square - removal_.heard) * kEchoRemovalSmoothing;
    removal_.left += (measured.mean_square - removal_.left) * kEchoRemovalSmoothing;
    const bool talking = near_end_talking(measured.mean_square, conditions);
    if (conditions.far_end != FarEnd::talking) {
        near_end_present_halves_ = 0;
    } else if (talking) {
        near_end_present_halves_ = kNearEndPresentHalves;
    } else if (near_end_present_halves_ > 0) {
        --near_end_present_halves_;
    }
    if (talking) {
        // A peak beyond full scale is clipped at the source: it says no
        // more about the speech than full scale does.
        speech_level_.add(std::min(power_to_db(measured.peak * measured.peak), 0.0));
    }
    talked_ = talking;

    // Background and residual echo are held back through the aim, not by
    // cutting the gain at once: a sudden step would pump the noise and
    // make the next word's onset soft.
    double target_db = speech_target_db();
    if (!talking && near_end_present_halves_ == 0) {
        const double ceiling_db = kMaxOutputNoiseDbfs - kNoiseCeilingMarginDb - power_to_db(measured.mean_square);
        // Like the gain's own noise rule, this only holds back lifting.
        target_db = std::min(target_db, std::max(ceiling_db, 0.0));
        if (conditions.far_end != FarEnd::silent) target_db = std::min(target_db, 0.0);
    }
    const double from_db = gain_db_;
    gain_db_ += std::clamp(target_db - gain_db_, -kMaxGainStepDb, kMaxGainStepDb);
    limiter_.apply(half, db_to_factor(from_db), db_to_factor(gain_db_));
}

}  // namespace zarvi::voice
