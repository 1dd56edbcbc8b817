#pragma once

#include <chrono>
#include <cstdint>
#include <unordered_map>

#include "zarvi/voice/delay_estimator.hpp"
#include "zarvi/voice/engine_stats.hpp"
#include "zarvi/voice/jitter_buffer.hpp"
#include "zarvi/voice/opus_decoder.hpp"
#include "zarvi/voice/voice_transport.hpp"

namespace zarvi::voice {

// Everything the engine keeps for one remote speaker.
//
// Counters: `received` counts stored packets; `late` packets behind the play
// point of a playing buffer, discarded; `concealed` concealed frames; `fec`
// frames taken from the next packet's error-correction data; `underruns`
// frames concealed with nothing buffered; `dropped` packets trimmed or skipped.
struct SpeakerState {
    JitterBuffer buffer;
    DelayEstimator estimator;
    // Bounds of the jitter target.
    std::uint16_t jitter_min_frames = 1;
    std::uint16_t jitter_max_frames = 4;
    // The pass time of the receive step that last filed a packet.
    std::chrono::steady_clock::time_point last_heard;
    // Decodes this speaker's packets; created with the speaker.
    OpusDecoderHandle decoder;
    ReceiveCounters counters;
    // Their values at the last publication.
    ReceiveCounters published;
};

// Hashes source ids with a per-table random key.
struct SourceHash {
    std::uint64_t key;
    std::size_t operator()(std::uint32_t source) const;
};

// Remote speakers by source session id.
using SpeakerTable = std::unordered_map<std::uint32_t, SpeakerState, SourceHash>;

// An empty table with a fresh random hash key.
SpeakerTable new_speaker_table();

// Files one received packet into its speaker's state, creating the speaker
// and its decoder on its first packet; a decoder that cannot be created
// drops the packet without a trace. `pass_time` is taken once per pass, after the
// transport's queue was drained.
void file_packet(SpeakerTable& speakers, const ReceivedAudio& packet, std::chrono::steady_clock::time_point pass_time,
                 std::uint16_t jitter_min_frames, std::uint16_t jitter_max_frames);

// Removes every speaker not heard for 30 whole seconds; counts it had not
// published are lost.
void remove_silent_speakers(SpeakerTable& speakers, std::chrono::steady_clock::time_point pass_time);

// How many packets to hold before playing, in frames.
std::uint16_t jitter_target(const SpeakerState& speaker);

// What the speaker plays for the frame whose mixing began at `now`.
FrameChoice next_frame(SpeakerState& speaker, std::chrono::steady_clock::time_point now);

// Adds what each counter gained since the last publication to the shared
// statistics, one atomic add each.
void publish_counters(SpeakerState& speaker, EngineStats& stats);

}  // namespace zarvi::voice
