/*
 * Tests that captured audio passes through the voice processing chain exactly as a separate
 * VoiceProcessor with the same settings would process it, by comparing the Opus packets the engine
 * sends with packets encoded from a reference chain's output. Other tests cover switching
 * processing off with a command, feeding the echo canceller the mixed playback frames, and the
 * once-a-second statistics read. Each reference chain is given an echo delay hint of 45 before it
 * processes anything.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "codec/opus_encoder.hpp"
#include "engine/capture_path.hpp"
#include "engine/engine_commands.hpp"
#include "engine/engine_pass.hpp"
#include "engine/engine_support.hpp"
#include "engine/playback_path.hpp"
#include "engine/processing_stats.hpp"

namespace zarvi::voice::testing {
namespace {

// Six 20 ms frames, 5760 samples.
constexpr std::size_t kFrames = 6;

// A loud tone over noise, so that each part of the chain has work.
std::vector<float> noisy_speech(float amplitude) {
    std::vector<float> audio = tone(960 * kFrames, amplitude, 220.0f);
    // A fixed seed gives the same noise on every call, so the engine and the reference chain see
    // identical input.
    std::uint32_t x = 12345;
    for (float& s : audio) {
        // The unsigned arithmetic wraps modulo 2^32; the top 24 bits scaled to [0, 1) and centred
        // give noise within ±0.025 after the 0.05 factor.
        x = x * 1664525u + 1013904223u;
        s += 0.05f * (float(x >> 8) / float(1u << 24) - 0.5f);
    }
    return audio;
}

// The frames as a separate chain with the same settings and hint makes
// them, and the packets the engine's encoder makes of those.
struct Reference {
    std::vector<float> processed;
    std::vector<std::vector<std::uint8_t>> packets;
};

Reference reference(const std::vector<float>& audio, VoiceProcessor& chain) {
    Reference out{.processed = audio};
    // Processes in place half a frame at a time, the unit the chain takes; the audio length must
    // be a multiple of kHalfFrame, as 5760 is.
    for (std::size_t at = 0; at < out.processed.size(); at += VoiceProcessor::kHalfFrame) {
        chain.process_capture_half(
            std::span<float, VoiceProcessor::kHalfFrame>(out.processed.data() + at, VoiceProcessor::kHalfFrame));
    }
    // encode_frames encodes as the engine does, so equal processed audio gives byte-equal packets.
    out.packets = encode_frames(out.processed);
    return out;
}

std::vector<std::vector<std::uint8_t>> payloads(const TransportLog& log) {
    std::vector<std::vector<std::uint8_t>> out;
    for (const auto& sent : log.sent()) out.push_back(sent.payload);
    return out;
}

TEST(ProcessingPath, TheEngineSendsWhatTheChainMakesOfEachFrame) {
    struct Case {
        const char* what;
        Processing settings;
        float amplitude;
    } cases[] = {
        {"strong: the denoiser's output",
         {.echo_cancellation = false, .noise_suppression = NoiseSuppression::strong, .auto_gain = false},
         0.3f},
        {"strong, beyond full scale: clamped",
         {.echo_cancellation = false, .noise_suppression = NoiseSuppression::strong, .auto_gain = false},
         3.0f},
        {"standard: the module's output", {.noise_suppression = NoiseSuppression::standard}, 0.3f},
        {"all off", {.echo_cancellation = false, .noise_suppression = NoiseSuppression::off, .auto_gain = false}, 0.3f},
    };
    for (const Case& c : cases) {
        EngineRig rig = build_rig({.config = {.processing = c.settings}});
        const auto audio = noisy_speech(c.amplitude);
        VoiceProcessor chain(c.settings);
        chain.set_echo_delay_hint(45);
        const Reference expected = reference(audio, chain);

        rig.deliver(audio);
        // One capture_step takes all six delivered frames and sends a packet for each.
        ASSERT_TRUE(capture_step(rig.state())) << c.what;
        EXPECT_EQ(payloads(*rig.log), expected.packets) << c.what;
        if (c.settings.noise_suppression == NoiseSuppression::strong) {
            const auto [low, high] = std::minmax_element(expected.processed.begin(), expected.processed.end());
            EXPECT_GE(*low, -1.0f) << c.what;
            EXPECT_LE(*high, 1.0f) << c.what;
            // At amplitude 3 the tone exceeds full scale, and the strong setting's output is
            // clamped to exactly ±1.
            if (c.amplitude > 1.0f) {
                EXPECT_EQ(*high, 1.0f) << c.what;
                EXPECT_EQ(*low, -1.0f) << c.what;
            }
        }
    }
}

TEST(ProcessingPath, AllSwitchesOffKeepTheChainAndItsVoiceProbability) {
    EngineRig rig = build_rig({.config = {.processing = Processing{}}});
    const Processing all_off{
        .echo_cancellation = false, .noise_suppression = NoiseSuppression::off, .auto_gain = false};
    // Applying the command keeps a processor with every switch off instead of removing it.
    ASSERT_TRUE(apply_command(rig.state(), UpdateProcessing{all_off}));
    ASSERT_TRUE(rig.state().processor);
    EXPECT_EQ(rig.state().processor->settings(), all_off);

    VoiceProcessor chain(Processing{});
    chain.set_echo_delay_hint(45);
    // The reference follows the engine's sequence: built with defaults, then updated, with the
    // delay hint given again after the update.
    chain.update(all_off);
    chain.set_echo_delay_hint(45);
    const auto audio = noisy_speech(0.3f);
    const Reference expected = reference(audio, chain);
    rig.deliver(audio);
    ASSERT_TRUE(capture_step(rig.state()));
    EXPECT_EQ(payloads(*rig.log), expected.packets) << "the frames still pass through the chain";

    std::array<float, VoiceProcessor::kHalfFrame> half{};
    // A silent half frame still yields a voice probability between 0 and 1.
    const float probability = rig.state().processor->process_capture_half(half);
    EXPECT_FALSE(std::isnan(probability));
    EXPECT_GE(probability, 0.0f);
    EXPECT_LE(probability, 1.0f);
}

TEST(ProcessingPath, TheEchoCancellerHearsWhatTheUserHears) {
    struct Case {
        const char* what;
        bool deafened;
    } cases[] = {
        {"the mixed frames", false},
        {"deafened: silence", true},
    };
    const auto far_end = encode_frames(tone(960 * 12, 0.5f, 300.0f));
    // The echo: the far end's tone, quieter.
    const auto near_end = tone(960 * 10, 0.2f, 300.0f);
    std::vector<float> processed_with_mix;
    for (const Case& c : cases) {
        const Processing settings{.auto_gain = false};
        EngineRig rig = build_rig({.config = {.processing = settings}, .with_gate = true});
        rig.flags->deafened = c.deafened;
        VoiceProcessor chain(settings);
        chain.set_echo_delay_hint(45);
        std::vector<float> processed(near_end);
        std::vector<float> expected(near_end);

        // Packet 0 is queued before the loop and one more each turn, so the speaker always has a
        // packet ahead.
        rig.log->queue(received(1, 0, far_end[0]));
        for (std::size_t i = 0; i < 10; ++i) {
            rig.log->queue(received(1, std::uint16_t(i + 1), far_end[i + 1]));
            receive_step(rig.state());
            ASSERT_TRUE(playback_step(rig.state())) << c.what;
            rig.play(960);
            // The reference chain hears the mix as two 480-sample chunks, in the order the capture
            // frame follows.
            const auto& mix = rig.state().mix_buffer;
            if (c.deafened) {
                ASSERT_TRUE(std::all_of(mix.begin(), mix.end(), [](float v) { return v == 0.0f; }));
            }
            chain.analyze_render_chunk(std::span<const float, 480>(mix.data(), 480));
            chain.analyze_render_chunk(std::span<const float, 480>(mix.data() + 480, 480));
            // The frame is processed in place, whatever the gate decides.
            ASSERT_TRUE(capture_frame(rig.state(), Frame(processed.data() + i * 960, 960))) << c.what;
            chain.process_capture_half(std::span<float, 480>(expected.data() + i * 960, 480));
            chain.process_capture_half(std::span<float, 480>(expected.data() + i * 960 + 480, 480));
        }
        // Equal output means the engine fed its canceller the same render audio as the reference,
        // silence when deafened.
        EXPECT_TRUE(processed == expected) << c.what;
        if (!c.deafened) processed_with_mix = processed;
        if (c.deafened) {
            // The two runs differ only in what the canceller heard, and the capture differs with
            // it.
            EXPECT_FALSE(processed == processed_with_mix) << "what the canceller hears changes the capture";
        }
    }
}

TEST(ProcessingPath, StatisticsAreReadOnceASecondAndKeepWhatTheCancellerDoesNotReport) {
    EngineRig rig = build_rig({.config = {.processing = Processing{.echo_cancellation = false}}});
    WorkerState& state = rig.state();
    const auto start = state.last_stats_update;
    // 999 ms after the last read is too soon, so nothing is read and the timestamp stays.
    update_processing_stats(state, start + std::chrono::milliseconds(999));
    EXPECT_EQ(state.last_stats_update, start);
    // Exactly one second later the read happens and the timestamp moves.
    update_processing_stats(state, start + std::chrono::seconds(1));
    EXPECT_EQ(state.last_stats_update, start + std::chrono::seconds(1));
    // With echo cancellation off nothing reports a delay, so it keeps the uint32 maximum and the
    // ERLE stays NaN.
    EXPECT_EQ(state.stats->echo_delay_ms.load(), std::numeric_limits<std::uint32_t>::max());
    EXPECT_TRUE(std::isnan(state.stats->echo_erle_db.load()));

    // The default config leaves the rig without a chain, so even five seconds later nothing is
    // read.
    EngineRig plain = build_rig();
    const auto plain_start = plain.state().last_stats_update;
    update_processing_stats(plain.state(), plain_start + std::chrono::seconds(5));
    EXPECT_EQ(plain.state().last_stats_update, plain_start) << "nothing to read without a chain";
}

}  // namespace
}  // namespace zarvi::voice::testing
