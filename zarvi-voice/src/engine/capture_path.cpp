/*
 * Turns captured device audio into sent packets. capture_step tells the processing chain about
 * lost microphone samples, then drains the capture ring through the resampler into the frame
 * accumulator, and hands each whole frame to capture_frame. capture_frame runs the optional
 * processor, updates the input peak meter and asks the optional gate. It then either encodes and
 * sends the frame, or closes an open talk spurt with an end marker. The sequence number advances
 * only when a send succeeds, while the timestamp advances for every frame, and any failing step
 * returns its error at once.
 */
#include "engine/capture_path.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "trace/latency_trace.hpp"

namespace zarvi::voice {
namespace {

// Without a processor each frame gets probability 1, the highest a probability can take.
constexpr float kNoProcessingProbability = 1.0f;

// NaN is published when the processor reports no gain, so a reader can tell "no gain" apart from 0
// dB.
constexpr float kNoGain = std::numeric_limits<float>::quiet_NaN();

// The halves go through in order, first then last, and the gain is read after both, so it is the
// gain after the second half.
float process_frame(VoiceProcessor& processor, EngineStats& stats, Frame frame) {
    const float first = processor.process_capture_half(frame.first<VoiceProcessor::kHalfFrame>());
    const float second = processor.process_capture_half(frame.last<VoiceProcessor::kHalfFrame>());
    const auto gain = processor.gain_db();
    stats.capture_gain_db.store(gain ? float(*gain) : kNoGain, std::memory_order_relaxed);
    return frame_voice_probability(first, second);
}

// The peak carries across frames until 4800 samples have passed. A 20 ms frame at 48 kHz is 960
// samples, so a new peak is published every fifth frame and the running peak restarts at 0.
void track_peak(WorkerState& state, Frame frame) {
    for (float sample : frame) {
        // A NaN compares false and so is ignored.
        if (const float magnitude = std::fabs(sample); magnitude > state.peak) state.peak = magnitude;
    }
    state.peak_samples += frame.size();
    if (state.peak_samples >= kPeakWindowSamples) {
        state.stats->input_peak.store(state.peak, std::memory_order_relaxed);
        state.peak_samples = 0;
        state.peak = 0.0f;
    }
}

// The sequence number and the sent counter move only after a successful send, so a failed packet's
// number is used by the next one.
base::Result<void> send(WorkerState& state, const OutgoingAudio& audio) {
    if (auto sent = state.transport->send_packet(audio); !sent) return sent;
    ++state.seq;
    state.stats->packets_sent.fetch_add(1, std::memory_order_relaxed);
    return {};
}

// The payload is a view into packet_buffer, which the next encode overwrites, so it is only good
// for this send.
base::Result<void> transmit(WorkerState& state, Frame frame) {
    auto encoded = state.encoder.encode(frame, state.packet_buffer);
    if (!encoded) return std::unexpected(std::move(encoded.error()));
    const OutgoingAudio audio{
        .payload = std::span<const std::uint8_t>(state.packet_buffer).first(*encoded),
        .timestamp = state.timestamp,
        .seq = state.seq,
    };
    latency::mark(latency::Mark::FrameSent, state.capture.ring_end.ring_id(), audio.timestamp, audio.seq);
    if (auto sent = send(state, audio); !sent) return sent;
    // talking is set only once the packet is out; it is what makes a later gated frame send the
    // end marker.
    state.talking = true;
    return {};
}

}  // namespace

// Examples: first NaN and second 0.3 give 0.3; first -1 and second NaN give 0; first 0.8 and
// second 0.2 give 0.8.
float frame_voice_probability(float first, float second) {
    const float raised = std::isnan(first) ? 0.0f : std::max(first, 0.0f);
    if (std::isnan(second)) return raised;
    return std::max(second, raised);
}

base::Result<void> send_end_marker(WorkerState& state) {
    const OutgoingAudio marker{.timestamp = state.timestamp, .seq = state.seq, .end = true};
    if (auto sent = send(state, marker); !sent) return sent;
    // talking stays set if the marker fails, so the next gated frame tries the marker again.
    state.talking = false;
    return {};
}

base::Result<void> capture_frame(WorkerState& state, Frame frame) {
    latency::mark(latency::Mark::FrameComplete, state.capture.ring_end.ring_id(), state.timestamp);
    const float probability =
        state.processor ? process_frame(*state.processor, *state.stats, frame) : kNoProcessingProbability;
    track_peak(state, frame);
    // With no gate every frame is sent.
    const bool send_frame = !state.gate || state.gate->gate_capture_frame(frame, probability);
    if (send_frame) {
        if (auto sent = transmit(state, frame); !sent) return sent;
    } else if (state.talking) {
        if (auto sent = send_end_marker(state); !sent) return sent;
    }
    // The timestamp advances by one frame even when nothing was sent, so a receiver sees the gap
    // as elapsed time.
    state.timestamp += kFrameSamples;
    return {};
}

namespace {

// Samples lost from the microphone shift the echo path as the processing
// chain hears it: it is told before it sees the audio read after them. A
// playback underrun only plays silence; the ring fills to its target again
// and the path stays.
void report_lost_capture(WorkerState& state) {
    // Any rise in the shared overflow count, by one or by many, gives a single note to the
    // processor.
    const std::uint64_t overflows = state.stats->capture_overflows->load(std::memory_order_relaxed);
    if (overflows == state.capture_overflows_seen) return;
    state.capture_overflows_seen = overflows;
    if (state.processor) state.processor->note_lost_capture();
}

}  // namespace

base::Result<void> capture_step(WorkerState& state) {
    // This runs before the ring is read, so the processor learns of the loss before it sees the
    // audio that follows it.
    report_lost_capture(state);
    for (;;) {
        const std::size_t read = state.capture.ring_end.pop(state.capture_read);
        if (read == 0) break;
        latency::mark(latency::Mark::CaptureRead, state.capture.ring_end.ring_id(), read);
        auto converted = resample_block(state.capture_resampler, std::span<const float>(state.capture_read).first(read),
                                        state.frame_accumulator);
        if (!converted) return converted;
    }
    std::vector<float>& frames = state.frame_accumulator;
    std::size_t position = 0;
    // position never goes past frames.size(), so the subtraction cannot wrap.
    for (; frames.size() - position >= kFrameSamples; position += kFrameSamples) {
        if (auto captured = capture_frame(state, Frame(frames.data() + position, kFrameSamples)); !captured)
            return captured;
    }
    // Fewer than one frame's samples remain; they move to the front and wait for the next step.
    frames.erase(frames.begin(), frames.begin() + std::ptrdiff_t(position));
    return {};
}

}  // namespace zarvi::voice
