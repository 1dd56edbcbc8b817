#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "delay/delay_estimator.hpp"
#include "zarvi/voice/engine_stats.hpp"
#include "jitter/jitter_buffer.hpp"
#include "codec/opus_decoder.hpp"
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

// At most this many remote speakers are held at once, so that a relay that
// sends from ever new sources bounds the engine's memory and work: a new
// source beyond them takes the place of the speaker silent for longest.
inline constexpr std::size_t kMaxSpeakers = 64;

struct SpeakerEntry {
    std::uint32_t source = 0;
    SpeakerState state;
};

// Remote speakers by source session id. Its entries are made once, each with
// its decoder, up to `kMaxSpeakers`; a speaker that goes leaves its entry
// (decoder and slot buffers) for the next new one, so that a steady call,
// and a flood of new sources, allocate nothing.
class SpeakerTable {
public:
    SpeakerTable();

    // The speakers, in no particular order.
    SpeakerEntry* begin() { return entries_.data(); }
    SpeakerEntry* end() { return entries_.data() + active_; }
    std::size_t size() const { return active_; }
    bool empty() const { return active_ == 0; }
    std::size_t count(std::uint32_t source) const { return find(source) != nullptr ? 1 : 0; }
    SpeakerState* find(std::uint32_t source);
    const SpeakerState* find(std::uint32_t source) const;
    // The speaker of a source that is there.
    SpeakerState& at(std::uint32_t source);
    // Decoders created over the table's life.
    std::size_t decoders_made() const { return entries_.size(); }

    // A new speaker with the start values, in a free entry, a new one, or
    // the entry of the speaker silent for longest; none when no decoder can
    // be had.
    SpeakerState* add(std::uint32_t source, std::uint16_t jitter_min_frames, std::uint16_t jitter_max_frames);

    // Frees the entries of the speakers not heard for `age` at `pass_time`.
    void remove_silent(std::chrono::steady_clock::time_point pass_time, std::chrono::seconds age);

private:
    SpeakerEntry* longest_silent();

    // The speakers first, then entries left free for reuse.
    std::vector<SpeakerEntry> entries_;
    std::size_t active_ = 0;
};

// An empty table.
SpeakerTable new_speaker_table();

// Files one received packet into its speaker's state, making the speaker on
// its first packet; a decoder that cannot be created or reset drops the
// packet without a trace. `pass_time` is taken once per pass, after the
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
