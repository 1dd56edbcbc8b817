/*
 * Tests the playback path: how the ring toward the speaker device is topped up to a threshold, and
 * how each speaker's received packets are decoded, summed, clipped, concealed or recovered into
 * the mix. Each test builds a rig, queues packets through the transport log, then drives
 * receive_step, mix_frame or playback_step by hand and compares mix_buffer and the statistics with
 * a separately decoded reference.
 */
#include "engine/playback_path.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "engine/engine_pass.hpp"
#include "engine/engine_support.hpp"
#include "codec/opus_decoder.hpp"

namespace zarvi::voice::testing {
namespace {

using Frame960 = std::array<float, 960>;

// What a fresh decoder makes of the packets, frame by frame.
std::vector<Frame960> reference_decode(const std::vector<std::vector<std::uint8_t>>& packets) {
    // One decoder carries its state across all the packets, as a speaker's own decoder would, so
    // the frames can be compared exactly with the engine's.
    auto decoder = OpusDecoderHandle::create();
    EXPECT_TRUE(decoder);
    std::vector<Frame960> frames;
    for (const auto& packet : packets) {
        Frame960 out{};
        EXPECT_TRUE(decoder->decode(packet, out));
        frames.push_back(out);
    }
    return frames;
}

// Returns a copy, so a later mix does not change a frame already taken.
Frame960 mix_of(const EngineRig& rig) { return rig.engine.state.mix_buffer; }

// Files what is queued and mixes one frame, as a pass does when the ring
// is low.
void mix_next(EngineRig& rig) {
    receive_step(rig.state());
    mix_frame(rig.state());
}

TEST(PlaybackPath, TheThresholdIsTheTargetAtTheDeviceRate) {
    // 15 ms at 48 kHz is 720 samples; at 44.1 kHz it is 661.5, truncated to 661; at 8 kHz it is
    // 120.
    EXPECT_EQ(playback_threshold(15, 48000), 720u);
    EXPECT_EQ(playback_threshold(15, 44100), 661u);
    EXPECT_EQ(playback_threshold(15, 8000), 120u);
    EXPECT_EQ(playback_threshold(0, 48000), 0u);
}

TEST(PlaybackPath, WithNoSpeakersSilenceKeepsTheRingAtTheThreshold) {
    EngineRig rig = build_rig();
    WorkerState& state = rig.state();
    // Values no step would leave, so the test sees the step write zero to both.
    state.stats->jitter_target_ms = 99;
    state.stats->active_speakers = 9;
    ASSERT_TRUE(playback_step(state));
    // The empty ring is below the threshold, so one frame of silence is added.
    EXPECT_EQ(state.playback.ring_end.filled(), 960u);
    EXPECT_EQ(state.stats->jitter_target_ms.load(), 0u);
    EXPECT_EQ(state.stats->active_speakers.load(), 0u);

    ASSERT_TRUE(playback_step(state));
    EXPECT_EQ(state.playback.ring_end.filled(), 960u) << "at the threshold no frame is made";
    // Taking 300 leaves 660, below the 720 samples of 15 ms at 48 kHz, so the next step adds one
    // more frame.
    auto played = rig.play(300);
    EXPECT_TRUE(std::all_of(played.begin(), played.end(), [](float s) { return s == 0.0f; }));
    ASSERT_TRUE(playback_step(state));
    EXPECT_EQ(state.playback.ring_end.filled(), 660u + 960u);
    EXPECT_EQ(*state.stats->playback_underruns, 0u);
}

TEST(PlaybackPath, At44100HzEachFrameBecomes882SamplesAndTheThresholdIs661) {
    EngineRig rig = build_rig({.playback_rate = 44100});
    WorkerState& state = rig.state();
    // A 960-sample frame at 48 kHz becomes 960 × 44100 / 48000 = 882 samples at the device rate.
    ASSERT_TRUE(playback_step(state));
    EXPECT_EQ(state.playback.ring_end.filled(), 882u);
    // 882 − 221 = 661 equals the threshold, and a frame is added only when the ring is below it.
    rig.play(221);
    ASSERT_TRUE(playback_step(state));
    EXPECT_EQ(state.playback.ring_end.filled(), 661u) << "exactly at the threshold";
    // 660 is below 661, so one 882-sample frame is added, giving 1542.
    rig.play(1);
    ASSERT_TRUE(playback_step(state));
    EXPECT_EQ(state.playback.ring_end.filled(), 660u + 882u);
}

TEST(PlaybackPath, OneSpeakersPacketsAreDecodedIntoTheMix) {
    EngineRig rig = build_rig();
    const auto packets = encode_frames(tone(960 * 6, 0.4f));
    const auto expected = reference_decode(packets);
    // The target of a new speaker is two packets.
    rig.log->queue(received(5, 0, packets[0]));
    rig.log->queue(received(5, 1, packets[1]));
    // Two packets are queued before the first mix and one more each turn, so the speaker stays at
    // its 40 ms target of two 20 ms packets.
    for (std::size_t i = 0; i < packets.size(); ++i) {
        if (i >= 2) rig.log->queue(received(5, std::uint16_t(i), packets[i]));
        mix_next(rig);
        // With a single speaker the mix equals the decoded frame unchanged.
        EXPECT_EQ(mix_of(rig), expected[i]) << "frame " << i;
        EXPECT_EQ(rig.state().stats->active_speakers.load(), 1u);
        EXPECT_EQ(rig.state().stats->jitter_target_ms.load(), 40u);
    }
    EXPECT_EQ(rig.state().stats->packets_received.load(), packets.size());
    EXPECT_EQ(rig.state().stats->frames_concealed.load(), 0u);
}

TEST(PlaybackPath, TwoSpeakersAreSummedAndClippedToFullScale) {
    EngineRig rig = build_rig();
    const auto loud = encode_frames(tone(960 * 4, 0.9f));
    const auto quiet = encode_frames(tone(960 * 4, 0.2f, 300.0f));
    const auto a = reference_decode(loud);
    const auto b = reference_decode(quiet);
    // Sources 1 and 2 each get four packets, filed by the receive_step below.
    for (std::uint16_t seq = 0; seq < 4; ++seq) {
        rig.log->queue(received(1, seq, loud[seq]));
        rig.log->queue(received(2, seq, quiet[seq]));
    }
    receive_step(rig.state());
    // Source 3 joins with loud packets 0 and 1, so the mix holds the loud tone twice plus the
    // quiet one.
    rig.log->queue(received(3, 0, loud[0]));
    rig.log->queue(received(3, 1, loud[1]));
    for (std::size_t i = 0; i < 2; ++i) {
        mix_next(rig);
        const Frame960 mix = mix_of(rig);
        bool clipped = false;
        for (std::size_t k = 0; k < 960; ++k) {
            // The expected mix is the clamped sum; the two loud copies alone can reach 1.8, so the
            // peaks clip to exactly ±1.
            const float sum = a[i][k] + b[i][k] + a[i][k];
            ASSERT_FLOAT_EQ(mix[k], std::clamp(sum, -1.0f, 1.0f)) << "frame " << i << " sample " << k;
            clipped |= std::abs(sum) > 1.0f;
        }
        EXPECT_TRUE(clipped) << "two loud speakers in phase exceed full scale";
        EXPECT_EQ(*std::max_element(mix.begin(), mix.end()), 1.0f);
        EXPECT_EQ(*std::min_element(mix.begin(), mix.end()), -1.0f);
        EXPECT_EQ(rig.state().stats->active_speakers.load(), 3u);
    }
}

TEST(PlaybackPath, AnEmptyEndMarkerAddsNothingWhileConcealingCounts) {
    EngineRig rig = build_rig();
    const auto packets = encode_frames(tone(960 * 3, 0.4f));
    rig.log->queue(received(1, 0, packets[0]));
    rig.log->queue(received(1, 1, packets[1]));
    // Speaker 1's third packet is an empty end marker.
    rig.log->queue(received(1, 2, {}, true));
    rig.log->queue(received(2, 0, packets[0]));
    rig.log->queue(received(2, 1, packets[1]));
    mix_next(rig);
    mix_next(rig);
    EXPECT_EQ(rig.state().stats->active_speakers.load(), 2u);
    // Speaker 1 plays its empty marker; speaker 2 has nothing left and conceals.
    mix_next(rig);
    EXPECT_EQ(rig.state().stats->active_speakers.load(), 1u);
    // Speaker 2's missing packet counts both as a concealed frame and as a buffer underrun.
    EXPECT_EQ(rig.state().stats->frames_concealed.load(), 1u);
    EXPECT_EQ(rig.state().stats->buffer_underruns.load(), 1u);
    // Speaker 1 is gone after its marker, while speaker 2 conceals again.
    mix_next(rig);
    EXPECT_EQ(rig.state().stats->frames_concealed.load(), 2u);
}

TEST(PlaybackPath, OnlyTheEndMarkerSpeakerGivesASilentMix) {
    EngineRig rig = build_rig();
    const auto packets = encode_frames(tone(960, 0.4f));
    // This end marker carries audio.
    rig.log->queue(received(1, 0, packets[0], true));
    mix_next(rig);
    EXPECT_EQ(rig.state().stats->active_speakers.load(), 1u) << "a marker with audio plays it";
    rig.log->queue(received(1, 1, {}, true));
    mix_next(rig);
    // After an empty marker no speaker is active, and with nothing added the mix is all zeros.
    EXPECT_EQ(rig.state().stats->active_speakers.load(), 0u);
    const Frame960 mix = mix_of(rig);
    EXPECT_TRUE(std::all_of(mix.begin(), mix.end(), [](float s) { return s == 0.0f; }));
}

TEST(PlaybackPath, AMissingPacketComesFromTheNextPacketsErrorCorrection) {
    EngineRig rig = build_rig();
    const auto packets = encode_frames(tone(960 * 4, 0.4f));
    rig.log->queue(received(1, 0, packets[0]));
    rig.log->queue(received(1, 1, packets[1]));
    mix_next(rig);
    mix_next(rig);
    // Packet 2 is skipped, so its frame has to come from the error-correction data in packet 3.
    rig.log->queue(received(1, 3, packets[3]));
    mix_next(rig);
    EXPECT_EQ(rig.state().stats->frames_fec.load(), 1u);
    EXPECT_EQ(rig.state().stats->active_speakers.load(), 1u);
    // Packet 3 then plays normally, so the error-correction count stays at one and nothing is
    // concealed.
    mix_next(rig);
    EXPECT_EQ(rig.state().stats->frames_fec.load(), 1u);
    EXPECT_EQ(rig.state().stats->frames_concealed.load(), 0u);
}

TEST(PlaybackPath, DeafenedSilencesTheDeviceWhileBuffersAdvance) {
    EngineRig rig = build_rig({.with_gate = true});
    rig.flags->deafened = true;
    const auto packets = encode_frames(tone(960 * 2, 0.4f));
    rig.log->queue(received(1, 0, packets[0]));
    rig.log->queue(received(1, 1, packets[1]));
    receive_step(rig.state());
    ASSERT_TRUE(playback_step(rig.state()));
    // With deafened set, the device gets silence.
    auto played = rig.play(960);
    EXPECT_TRUE(std::all_of(played.begin(), played.end(), [](float s) { return s == 0.0f; }));
    EXPECT_EQ(rig.state().stats->active_speakers.load(), 1u);
    // The speaker still advanced one packet, so nothing piles up while deafened.
    EXPECT_EQ(rig.state().speakers.at(1).buffer.play_point, 1u);
    EXPECT_EQ(rig.state().stats->packets_received.load(), 2u);
}

TEST(PlaybackPath, APacketThatCannotBeDecodedIsConcealedLikeALostOne) {
    const auto good = encode_frames(tone(960, 0.4f)).at(0);
    // The same frame twice in one packet: 40 ms, more than a frame holds.
    std::vector<std::uint8_t> doubled{std::uint8_t(good[0] | 0x01)};
    doubled.insert(doubled.end(), good.begin() + 1, good.end());
    doubled.insert(doubled.end(), good.begin() + 1, good.end());
    const struct {
        const char* what;
        std::vector<std::uint8_t> payload;
    } cases[] = {
        {"a frame count of zero", {0x03, 0x00}},
        {"a 40 ms packet", doubled},
    };
    for (const auto& c : cases) {
        // Each case gets a new rig, so the counters start from zero.
        EngineRig rig = build_rig();
        // The bad packet is also an end marker.
        rig.log->queue(received(1, 0, c.payload, true));
        receive_step(rig.state());
        // The undecodable packet still makes one active speaker and is replaced by a concealed
        // frame.
        ASSERT_TRUE(playback_step(rig.state())) << c.what;
        EXPECT_EQ(rig.state().stats->frames_concealed.load(), 1u) << c.what;
        EXPECT_EQ(rig.state().stats->active_speakers.load(), 1u) << c.what;

        // The speaker's next packets play as usual.
        rig.log->queue(received(1, 1, good));
        rig.log->queue(received(1, 2, good, true));
        receive_step(rig.state());
        // Taking 960 samples drains the ring below the threshold, so the next playback_step mixes
        // again.
        rig.play(960);
        ASSERT_TRUE(playback_step(rig.state())) << c.what;
        // The bad packet is counted too: it was received even though it could not be decoded.
        EXPECT_EQ(rig.state().stats->packets_received.load(), 3u) << c.what;
    }
}

}  // namespace
}  // namespace zarvi::voice::testing
