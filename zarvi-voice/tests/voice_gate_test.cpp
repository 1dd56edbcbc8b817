/*
 * Tests VoiceGate on 960-sample capture frames. The gate tracks a noise floor and opens when a
 * frame's mean square is at least ten times that floor, or at least kFloorMin, and the voice
 * probability is at least 0.5. Once open, it holds through fifteen failing frames. The shared
 * flags carry speaking, muted and deafened. The cases pin the exact thresholds with energies that
 * are exact in single precision, and check the hold, muting, NaN input, how the floor follows long
 * speech, and deafened playback.
 */
#include "zarvi/voice/voice_gate.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace zarvi::voice {
namespace {

constexpr std::size_t kFrame = 960;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

std::vector<float> constant_frame(float value) { return std::vector<float>(kFrame, value); }

// The gate's own measure: squares summed in single precision, over the count.
float mean_square(const std::vector<float>& frame) {
    float sum = 0;
    for (float s : frame) sum += s * s;
    return sum / float(frame.size());
}

// The quietest constant frame whose mean square reaches `target`.
std::vector<float> frame_reaching(float target) {
    // Starts just under the square root and steps up one float at a time, so the result is the
    // first constant value that reaches the target.
    float v = std::sqrt(target) * 0.999f;
    while (mean_square(constant_frame(v)) < target) v = std::nextafter(v, 1.0f);
    return constant_frame(v);
}

// Energies that are exact in single precision: squares of powers of two.
// Alternating 2^-5 and 2^-6 gives 10 * 2^-14, ten times a constant 2^-7.
const std::vector<float> kNoise = constant_frame(0.0078125f);
std::vector<float> ten_times_noise() {
    std::vector<float> f(kFrame);
    // Even samples are 2^-5, whose square is 16 units of 2^-14, and odd samples are 2^-6, whose
    // square is 4 units; their mean is 10 units.
    for (std::size_t i = 0; i < kFrame; ++i) f[i] = i % 2 ? 0.015625f : 0.03125f;
    return f;
}
const std::vector<float> kLoud = constant_frame(0.1f);

class VoiceGateTest : public ::testing::Test {
protected:
    std::shared_ptr<VoiceFlags> flags = std::make_shared<VoiceFlags>();
    VoiceGate gate{flags};

    // Feeds the frame `times` times and returns the gate's answer to the last one.
    bool feed(const std::vector<float>& frame, float probability = 1.0f, int times = 1) {
        bool open = false;
        for (int i = 0; i < times; ++i) open = gate.gate_capture_frame(frame, probability);
        return open;
    }
    bool speaking() const { return flags->speaking.load(); }
};

TEST_F(VoiceGateTest, TheFirstFrameNeverOpens) {
    EXPECT_FALSE(feed(kLoud));
    EXPECT_FALSE(speaking());
    EXPECT_FALSE(feed(kLoud)) << "nothing quieter has been seen yet";
}

TEST_F(VoiceGateTest, OpensTenTimesAboveTheNoiseFloorWithEnoughVoiceProbability) {
    ASSERT_EQ(mean_square(ten_times_noise()), 10 * mean_square(kNoise));
    // Thirty noise frames settle the floor at the noise's mean square.
    feed(kNoise, 1.0f, 30);
    auto just_below = ten_times_noise();
    // One zeroed sample drops the mean square just under ten times the floor.
    just_below[0] = 0;
    EXPECT_FALSE(feed(just_below));
    // 0.49 falls below the required probability; 0.5 just meets it.
    EXPECT_FALSE(feed(ten_times_noise(), 0.49f));
    EXPECT_FALSE(speaking());
    EXPECT_TRUE(feed(ten_times_noise(), 0.5f));
    EXPECT_TRUE(speaking());
}

TEST_F(VoiceGateTest, InDigitalSilenceTheThresholdIsTheMinimum) {
    const auto open = frame_reaching(VoiceGate::kFloorMin);
    auto below = open;
    for (float& s : below) s = std::nextafter(s, 0.0f);
    ASSERT_LT(mean_square(below), VoiceGate::kFloorMin);
    // All-zero frames leave the floor at zero, so kFloorMin alone sets the threshold.
    feed(constant_frame(0), 1.0f, 20);
    EXPECT_FALSE(feed(below, 0.5f));
    EXPECT_TRUE(feed(open, 0.5f));
}

TEST_F(VoiceGateTest, HoldsFifteenFramesAndClosesOnTheSixteenthFailure) {
    feed(kNoise, 1.0f, 20);
    ASSERT_TRUE(feed(kLoud));
    for (int i = 1; i <= 15; ++i) {
        // A loud frame without a voice fails like a quiet one.
        const bool open = i % 2 ? feed(kNoise) : feed(kLoud, 0.49f);
        EXPECT_TRUE(open) << "failing frame " << i;
        EXPECT_TRUE(speaking());
    }
    EXPECT_FALSE(feed(kNoise)) << "failing frame 16";
    EXPECT_FALSE(speaking());
    EXPECT_TRUE(feed(kLoud)) << "a passing frame opens again at once";
}

TEST_F(VoiceGateTest, APassingFrameRestartsTheHold) {
    feed(kNoise, 1.0f, 20);
    feed(kLoud);
    // Ten failures, then a pass: the count of failures starts over from zero.
    feed(kNoise, 1.0f, 10);
    ASSERT_TRUE(feed(kLoud));
    EXPECT_TRUE(feed(kNoise, 1.0f, 15));
    EXPECT_FALSE(feed(kNoise));
}

TEST_F(VoiceGateTest, MutingWhileTalkingSilencesTheAnswerButKeepsTheMachine) {
    feed(kNoise, 1.0f, 20);
    ASSERT_TRUE(feed(kLoud));
    flags->muted = true;
    // The loud frame still passes while muted, restarting the hold; only the answer and the
    // speaking flag are forced off.
    EXPECT_FALSE(feed(kLoud));
    EXPECT_FALSE(speaking());
    EXPECT_FALSE(feed(kNoise, 1.0f, 14));
    flags->muted = false;
    // The muted pass plus 14 failures leave this as the 15th failure, still within the hold; the
    // next is the 16th and closes.
    EXPECT_TRUE(feed(kNoise)) << "the hold kept counting while muted";
    EXPECT_FALSE(feed(kNoise));
}

TEST_F(VoiceGateTest, NaNNeitherOpensNorPoisonsTheFloor) {
    feed(kNoise, 1.0f, 20);
    // A NaN frame fails and a NaN probability fails, even with a loud frame.
    EXPECT_FALSE(feed(constant_frame(kNaN)));
    EXPECT_FALSE(feed(kLoud, kNaN));
    EXPECT_FALSE(speaking());
    EXPECT_TRUE(feed(kLoud));
    auto partly_nan = kLoud;
    partly_nan[3] = kNaN;
    // Sixteen failures close the gate first, so the partly-NaN frame is judged on its own.
    feed(kLoud, 0.0f, 16);
    EXPECT_FALSE(feed(partly_nan));
    // Had NaN frames entered the floor, the loud frame could no longer reach ten times it.
    feed(constant_frame(kNaN), 1.0f, 30);
    EXPECT_TRUE(feed(kLoud)) << "NaN frames left the noise floor alone";
}

TEST_F(VoiceGateTest, AfterFiveSecondsOfSpeechTheFloorFollowsTheSpeech) {
    const auto quiet = constant_frame(0.001f);
    const auto speech = constant_frame(0.1f);
    // Ten frames make one block of the floor's look-back.
    feed(quiet, 1.0f, 10);  // exactly the first block
    int frame = 10;
    while (feed(speech)) ++frame;
    // The quiet block leaves the look-back when the 26th block completes
    // (frame 259); the hold then sends 15 more frames.
    EXPECT_EQ(frame, 274);
}

TEST_F(VoiceGateTest, DeafenedPlaybackIsZeroed) {
    std::vector<float> mixed(kFrame, 0.25f);
    gate.silence_if_deafened(mixed);
    EXPECT_EQ(mixed, std::vector<float>(kFrame, 0.25f));
    flags->deafened = true;
    gate.silence_if_deafened(mixed);
    EXPECT_EQ(mixed, std::vector<float>(kFrame, 0.0f));
    // An empty frame is accepted and changes nothing.
    gate.silence_if_deafened({});
}

}  // namespace
}  // namespace zarvi::voice
