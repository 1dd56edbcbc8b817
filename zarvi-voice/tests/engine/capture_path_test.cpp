/*
 * Checks capture_step, which drains the capture ring, cuts the samples into 960-sample frames,
 * encodes each one and sends it with a seq number and timestamp. The tests cover leftover samples,
 * device rates of 44 100 and 44 101 Hz, real Opus payloads, end markers from the gate, wrapping
 * seq and timestamp, the input peak meter and failed sends. Each test builds an EngineRig,
 * delivers samples, runs capture_step on the worker state, then reads the transport log and the
 * shared stats. A single step drains the whole ring, so a test delivers first and steps after.
 */
#include "engine/capture_path.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/engine_support.hpp"
#include "codec/opus_decoder.hpp"

namespace zarvi::voice::testing {
namespace {

// Used to show that NaN samples and NaN probabilities are ignored rather than carried into a peak
// or a result.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Keeps only the seq numbers, in send order, so that a whole run can be compared against one
// expected list.
std::vector<std::uint16_t> seqs(const std::vector<SentAudio>& sent) {
    std::vector<std::uint16_t> out;
    for (const auto& s : sent) out.push_back(s.seq);
    return out;
}

// Runs the capture path once per 20 ms frame of the audio, as passes would.
void capture_in_frames(EngineRig& rig, const std::vector<float>& audio) {
    // Each slice is 960 samples, 20 ms at 48 kHz. The length of audio must be a multiple of 960,
    // as every caller here passes, or the last slice would reach past the end.
    for (std::size_t at = 0; at < audio.size(); at += 960) {
        rig.deliver(std::vector<float>(audio.begin() + std::ptrdiff_t(at), audio.begin() + std::ptrdiff_t(at + 960)));
        // In a void helper, ASSERT_TRUE returns only from the helper: a failed step skips the
        // remaining frames, but the calling test goes on.
        ASSERT_TRUE(capture_step(rig.state()));
    }
}

// 2400 samples are 2.5 frames. Two frames go out with timestamps 0 and 960, and the leftover 480
// samples wait in frame_accumulator for the next delivery.
TEST(CapturePath, TwoAndAHalfFramesGiveTwoFramesAndTheHalfWaits) {
    EngineRig rig = build_rig();
    rig.deliver(tone(2400));
    ASSERT_TRUE(capture_step(rig.state()));
    auto sent = rig.log->sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(seqs(sent), (std::vector<std::uint16_t>{0, 1}));
    EXPECT_EQ(sent[0].timestamp, 0u);
    EXPECT_EQ(sent[1].timestamp, 960u);
    EXPECT_FALSE(sent[0].end || sent[0].second_flag);
    EXPECT_EQ(rig.state().frame_accumulator.size(), 480u);
    EXPECT_EQ(rig.state().stats->packets_sent.load(), 2u);

    // A step on an empty ring must not send a packet or touch the accumulator.
    ASSERT_TRUE(capture_step(rig.state()));
    EXPECT_EQ(rig.log->sent_count(), 2u) << "an empty ring makes no frame";
    // 480 new samples plus the 480 waiting make the third frame. Its timestamp is 2 × 960 = 1920,
    // and nothing is left over.
    rig.deliver(tone(480, 0.3f, 440.0f, 2400));
    ASSERT_TRUE(capture_step(rig.state()));
    sent = rig.log->sent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2].timestamp, 1920u);
    EXPECT_TRUE(rig.state().frame_accumulator.empty());
}

// 44 101 Hz shares no divisor with 48 kHz but 1, and converts all the same.
TEST(CapturePath, AReadLargerThanOneChunkIsConvertedWholeAtDeviceRatesOf44100And44101) {
    // Both rates go through the same path; only the conversion ratio differs.
    for (const std::uint32_t rate : {44100u, 44101u}) {
        EngineRig rig = build_rig({.capture_rate = rate});
        // 22 050 samples in one go: five reads of the 100 ms chunk.
        rig.deliver(tone(22050));
        ASSERT_TRUE(capture_step(rig.state())) << rate;
        // The ring is empty after one step, so a read larger than one chunk is taken whole rather
        // than chunk by chunk across steps.
        EXPECT_EQ(rig.state().capture.ring_end.available(), 0u) << rate;
        // Fifty chunks of 441 samples: 24 000 at 48 kHz (at 44 101 Hz,
        // 23 999.46 rounded up), so 25 whole frames.
        EXPECT_EQ(rig.log->sent_count(), 25u) << rate;
        // 25 × 960 = 24 000, so with no remainder the accumulator is empty.
        EXPECT_TRUE(rig.state().frame_accumulator.empty()) << rate;
    }
}

// Ten frames of a tone with amplitude 0.5, whose mean square is 0.5² / 2 = 0.125.
TEST(CapturePath, PacketsCarryRealOpusOfTheCapturedAudio) {
    EngineRig rig = build_rig();
    const auto audio = tone(960 * 10, 0.5f);
    capture_in_frames(rig, audio);
    auto decoder = OpusDecoderHandle::create();
    ASSERT_TRUE(decoder);
    std::array<float, 960> out{};
    double energy = 0;
    for (const auto& packet : rig.log->sent()) {
        // Each payload must decode to one full 960-sample frame, which shows the packets hold Opus
        // of the real audio rather than placeholder bytes.
        auto samples = decoder->decode(packet.payload, out);
        ASSERT_TRUE(samples);
        EXPECT_EQ(*samples, 960u);
        // The energy is reset for every packet, so after the loop it holds the last frame's energy
        // only.
        energy = 0;
        for (float s : out) energy += double(s) * s;
    }
    // The last frame's mean square is close to the tone's (0.125).
    EXPECT_NEAR(energy / 960, 0.125, 0.03);
}

// The gate must close a spurt with exactly one empty end marker. The silent frames must still
// advance the timestamp, while seq counts only datagrams that were sent.
TEST(CapturePath, SpeechThenSilenceSendsOneEndMarkerAndAPauseShowsInTheTimestamps) {
    EngineRig rig = build_rig({.with_gate = true});
    // 10 frames of silence teach the gate its floor, then 10 of speech, then
    // one second of silence, then speech again.
    const auto audio =
        concat(concat(concat(silence(960 * 10), tone(960 * 10)), silence(48000)), tone(960 * 5, 0.3f, 440.0f, 9600));
    // 9600 + 9600 + 48 000 + 4800 samples make 75 frames.
    capture_in_frames(rig, audio);
    const auto sent = rig.log->sent();

    // The gate holds 15 frames after the last loud one, so the first spurt
    // is 25 audio packets, closed by the marker at frame 35.
    ASSERT_EQ(sent.size(), 25u + 1u + 5u);
    // The marker takes a seq of its own, so seq runs 0..30 with no gaps.
    for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i].seq, i) << "seq counts every datagram";
    for (std::size_t i = 0; i < 25; ++i) {
        EXPECT_FALSE(sent[i].end);
        // Frame 10 is the first one sent, at 9600. The ten silent frames before it moved the
        // timestamp without sending anything.
        EXPECT_EQ(sent[i].timestamp, (10 + i) * 960);
    }
    const SentAudio& marker = sent[25];
    EXPECT_TRUE(marker.end);
    EXPECT_TRUE(marker.payload.empty());
    // 35 × 960 = 33 600 is the position just after the last audio packet (34 × 960 + 960).
    EXPECT_EQ(marker.timestamp, 35u * 960);
    // The next spurt starts at frame 10 + 10 + 50: the timestamp shows the
    // whole pause while seq moves on by one.
    EXPECT_FALSE(sent[26].end);
    EXPECT_EQ(sent[26].seq, marker.seq + 1);
    // 70 × 960 = 67 200: the 50 silent frames of the pause count in the timestamp.
    EXPECT_EQ(sent[26].timestamp, 70u * 960);
    // All 75 frames advanced the timestamp, whether or not they were sent.
    EXPECT_EQ(rig.state().timestamp, 75u * 960);
    // The second spurt has no closing silence, so the state still shows talking.
    EXPECT_TRUE(rig.state().talking);
    EXPECT_EQ(rig.state().stats->packets_sent.load(), sent.size());
}

// The 16-bit seq and the 32-bit timestamp must wrap modulo their size across a spurt and its end
// marker.
TEST(CapturePath, SequenceNumbersAndTimestampsWrap) {
    EngineRig rig = build_rig({.with_gate = true});
    WorkerState& state = rig.state();
    state.seq = 65534;
    // This starts 1919 below the maximum. After the silent frame the first packet sits at max −
    // 959, and one more frame wraps to 0.
    state.timestamp = std::numeric_limits<std::uint32_t>::max() - 960 * 2 + 1;
    capture_in_frames(rig, concat(silence(960), tone(960 * 3)));
    // The spurt is closed by hand. The marker takes the next seq and the next frame position.
    ASSERT_TRUE(send_end_marker(state));
    const auto sent = rig.log->sent();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(seqs(sent), (std::vector<std::uint16_t>{65534, 65535, 0, 1}));
    EXPECT_EQ(sent[0].timestamp, std::numeric_limits<std::uint32_t>::max() - 960 + 1);
    EXPECT_EQ(sent[1].timestamp, 0u);
    EXPECT_EQ(sent[2].timestamp, 960u);
    EXPECT_EQ(sent[3].timestamp, 1920u);
    EXPECT_TRUE(sent[3].end);
    // Four datagrams from 65534 leave the next seq at 65538 mod 65536 = 2.
    EXPECT_EQ(state.seq, 2u);
}

// input_peak is published only after every fifth frame, as the largest absolute sample of those
// five. Frames 0–3 leave it at 0; frame 4 sets 0.6, the magnitude of frame 1's −0.6; frame 9 sets
// 0.25 from frames 5–9.
TEST(CapturePath, TheInputPeakChangesEveryFifthFrameToThoseFramesLargestSample) {
    EngineRig rig = build_rig();
    auto& peak = rig.state().stats->input_peak;
    const float amplitudes[] = {0.1f, 0.6f, 0.2f, 0.3f, 0.4f, 0.05f, 0.1f, 0.2f, 0.1f, 0.25f};
    for (int i = 0; i < 10; ++i) {
        auto frame = silence(960);
        // Odd frames are negative, so the peak must use magnitudes.
        frame[100] = (i % 2 ? -1 : 1) * amplitudes[i];
        if (i == 7) frame[200] = kNaN;
        rig.deliver(frame);
        ASSERT_TRUE(capture_step(rig.state()));
        // Frame 9 closes the second window and is checked after the loop.
        if (i < 9) {
            EXPECT_EQ(peak.load(), i < 4 ? 0.0f : 0.6f) << "frame " << i;
        }
    }
    EXPECT_EQ(peak.load(), 0.25f) << "the second window starts from nothing and ignores NaN";
}

// A failed send must make the step return the transport's error without advancing seq or
// packets_sent.
TEST(CapturePath, AFailedSendEndsTheStepAndCountsNothing) {
    EngineRig rig = build_rig({.with_gate = true});
    // Three silent frames, then two tone frames: the gate opens on the tone, so two packets go
    // out.
    capture_in_frames(rig, concat(silence(960 * 3), tone(960 * 2)));
    ASSERT_EQ(rig.log->sent_count(), 2u);
    rig.log->fail_sends("Connection refused");
    rig.deliver(tone(960, 0.3f, 440.0f, 1920));
    auto failed = capture_step(rig.state());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "Connection refused");
    // seq stays at 2 because the failed frame was never counted.
    EXPECT_EQ(rig.state().seq, 2u);
    EXPECT_EQ(rig.state().stats->packets_sent.load(), 2u);

    // The end marker's send fails the same way.
    auto marker = send_end_marker(rig.state());
    ASSERT_FALSE(marker);
    // talking stays true when the marker fails, so the spurt is still open for a later try.
    EXPECT_TRUE(rig.state().talking);
}

// The cases show the result is the larger of the two inputs, with NaN inputs ignored and the
// result floored at 0. Two NaNs, or NaN beside a negative value, give 0.
TEST(CapturePath, FrameVoiceProbability) {
    struct Case {
        float first, second, expected;
    } cases[] = {
        {0.2f, 0.7f, 0.7f}, {0.8f, 0.3f, 0.8f}, {-0.5f, -0.2f, 0.0f}, {kNaN, 0.4f, 0.4f},
        {0.6f, kNaN, 0.6f}, {kNaN, kNaN, 0.0f}, {-1.0f, kNaN, 0.0f},  {kNaN, -0.3f, 0.0f},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(frame_voice_probability(c.first, c.second), c.expected) << c.first << ", " << c.second;
    }
}

}  // namespace
}  // namespace zarvi::voice::testing
