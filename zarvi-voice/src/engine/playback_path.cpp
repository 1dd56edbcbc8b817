#include "engine/playback_path.hpp"

#include <algorithm>
#include <optional>

#include "trace/latency_trace.hpp"

namespace zarvi::voice {
namespace {

constexpr std::uint32_t kFrameMs = 20;

// Decodes a choice other than nothing; gives the samples written.
base::Result<std::size_t> decode(OpusDecoderHandle& decoder, const FrameChoice& choice, Frame out) {
    switch (choice.kind) {
    case FrameKind::Fec:
        return decoder.decode_fec(choice.payload, out);
    case FrameKind::Conceal:
        return decoder.conceal(out);
    default:
        return decoder.decode(choice.payload, out);
    }
}

// A packet that cannot be decoded (corrupt, or longer than a frame) comes
// from another member of the room: it must not end our voice. It is played
// as a lost packet, by concealment; a speaker whose decoder cannot even
// conceal adds nothing to this frame.
std::optional<std::size_t> decode_or_conceal(SpeakerState& speaker, const FrameChoice& choice, Frame out) {
    if (auto samples = decode(speaker.decoder, choice, out)) return *samples;
    if (choice.kind == FrameKind::Conceal) return std::nullopt;
    auto concealed = speaker.decoder.conceal(out);
    if (!concealed) return std::nullopt;
    ++speaker.counters.concealed;
    return *concealed;
}

void feed_render_side(VoiceProcessor& processor, Frame frame) {
    processor.analyze_render_chunk(frame.first<VoiceProcessor::kHalfFrame>());
    processor.analyze_render_chunk(frame.last<VoiceProcessor::kHalfFrame>());
}

}  // namespace

bool speaker_frame(SpeakerState& speaker, std::chrono::steady_clock::time_point now, Frame out) {
    const FrameChoice choice = next_frame(speaker, now);
    if (choice.kind == FrameKind::Nothing) return false;
    const auto samples = decode_or_conceal(speaker, choice, out);
    if (!samples) return false;
    std::fill(out.begin() + std::ptrdiff_t(std::min(*samples, kFrameSamples)), out.end(), 0.0f);
    return true;
}

std::uint32_t playback_threshold(std::uint32_t playback_target_ms, std::uint32_t playback_rate) {
    return playback_target_ms * playback_rate / kMsPerSecond;
}

std::uint32_t mix_frame(WorkerState& state) {
    Frame mix(state.mix_buffer);
    Frame decoded(state.decode_buffer);
    std::fill(mix.begin(), mix.end(), 0.0f);
    const auto now = std::chrono::steady_clock::now();
    std::uint16_t max_target = 0;
    std::uint32_t contributors = 0;
    for (auto& [source, speaker] : state.speakers) {
        max_target = std::max(max_target, jitter_target(speaker));
        if (speaker_frame(speaker, now, decoded)) {
            ++contributors;
            for (std::size_t i = 0; i < kFrameSamples; ++i) mix[i] += decoded[i];
        }
        publish_counters(speaker, *state.stats);
    }
    state.stats->jitter_target_ms.store(std::uint32_t(max_target) * kFrameMs, std::memory_order_relaxed);
    state.stats->active_speakers.store(contributors, std::memory_order_relaxed);
    if (state.gate) state.gate->silence_if_deafened(mix);
    for (float& sample : mix) sample = std::clamp(sample, -1.0f, 1.0f);
    return contributors;
}

base::Result<void> playback_step(WorkerState& state) {
    const std::uint32_t threshold = playback_threshold(state.playback_target_ms, state.playback.sample_rate);
    while (state.playback.ring_end.filled() < threshold) {
        const std::uint32_t contributors = mix_frame(state);
        // The echo canceller learns exactly what the user hears.
        if (state.processor && state.processor->settings().echo_cancellation)
            feed_render_side(*state.processor, Frame(state.mix_buffer));
        state.playback_staging.clear();
        auto converted = resample_block(state.playback_resampler, state.mix_buffer, state.playback_staging);
        if (!converted) return converted;
        // What does not fit is dropped.
        const std::size_t queued = state.playback.ring_end.push(state.playback_staging);
        latency::mark(latency::Mark::FrameQueued, state.playback.ring_end.ring_id(), queued, contributors);
    }
    return {};
}

}  // namespace zarvi::voice
