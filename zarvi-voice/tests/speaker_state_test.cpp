/*
 * Tests the per-speaker jitter table. file_packet creates or updates a speaker entry from a
 * received packet, stamps it with the given receive time and, on creation, gives it the given
 * jitter bounds. next_frame pulls playback decisions, remove_silent_speakers ages entries out by
 * that stamp, and publish_counters folds each speaker's counters into shared engine totals. The
 * cases check when a new speaker starts playing, how entries leave or are evicted at kMaxSpeakers
 * while decoders are reused, and that counters are published as deltas.
 */
#include "jitter/speaker_state.hpp"

#include <gtest/gtest.h>

namespace zarvi::voice {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// One hour past the clock's zero, so a pass time sixty seconds before the speakers started is
// still a valid point on the clock.
const Clock::time_point kSpeakerStart = Clock::time_point{} + std::chrono::hours(1);

// Its one payload byte is the low byte of seq, and its timestamp advances 960 per seq step, so seq
// 3 carries 2880. The tests pair each step with 20 ms of arrival time.
ReceivedAudio packet(std::uint32_t source, std::uint16_t seq, Clock::time_point arrival, bool end = false) {
    return ReceivedAudio{.payload = {std::uint8_t(seq)},
                         .arrival = arrival,
                         .source = source,
                         .timestamp = std::uint32_t(seq) * 960,
                         .end = end,
                         .seq = seq};
}

TEST(SpeakerTable, TheFirstPacketCreatesTheSpeakerWithTheEnginesBounds) {
    SpeakerTable speakers = new_speaker_table();
    // The last two arguments become the new entry's jitter bounds. The receive time passed here,
    // not the packet's arrival, becomes last_heard.
    file_packet(speakers, packet(7, 40, kSpeakerStart), kSpeakerStart + milliseconds(1), 2, 6);
    ASSERT_EQ(speakers.size(), 1u);
    const SpeakerState& s = speakers.at(7);
    EXPECT_EQ(s.jitter_min_frames, 2);
    EXPECT_EQ(s.jitter_max_frames, 6);
    EXPECT_EQ(s.last_heard, kSpeakerStart + milliseconds(1));
    EXPECT_EQ(s.estimator.packets, 1u);
    EXPECT_EQ(s.counters.received, 1u);
    // A second source gets its own entry with its own bounds.
    file_packet(speakers, packet(8, 1, kSpeakerStart), kSpeakerStart, 1, 4);
    EXPECT_EQ(speakers.size(), 2u);
}

TEST(SpeakerTable, ANewSpeakerStartsPlayingAtItsSecondPacketOrAtOnceOnAnEndMarker) {
    SpeakerTable speakers = new_speaker_table();
    file_packet(speakers, packet(1, 0, kSpeakerStart), kSpeakerStart, 1, 4);
    // With only one packet heard, a new speaker asks for two frames of buffer before it plays.
    EXPECT_EQ(jitter_target(speakers.at(1)), 2);
    EXPECT_EQ(next_frame(speakers.at(1), kSpeakerStart).kind, FrameKind::Nothing);
    file_packet(speakers, packet(1, 1, kSpeakerStart + milliseconds(20)), kSpeakerStart + milliseconds(20), 1, 4);
    EXPECT_EQ(next_frame(speakers.at(1), kSpeakerStart + milliseconds(40)).kind, FrameKind::Decode);

    // An end marker as the very first packet is decoded at once, without waiting for a second
    // packet.
    file_packet(speakers, packet(2, 0, kSpeakerStart, true), kSpeakerStart, 1, 4);
    EXPECT_EQ(next_frame(speakers.at(2), kSpeakerStart).kind, FrameKind::Decode);
}

TEST(SpeakerTable, OnceTheDelayIsSteadyOnePacketIsEnoughToStart) {
    SpeakerTable speakers = new_speaker_table();
    std::uint16_t seq = 0;
    for (; seq < 20; ++seq) {
        const auto at = kSpeakerStart + milliseconds(20 * seq);
        // Packets 20 ms apart, each pulled as it arrives, give the estimator twenty steady delays.
        // Seq 19 closes the talk spurt with an end marker.
        file_packet(speakers, packet(1, seq, at, seq == 19), at, 1, 4);
        next_frame(speakers.at(1), at);
    }
    SpeakerState& s = speakers.at(1);
    EXPECT_EQ(next_frame(s, kSpeakerStart + milliseconds(20 * seq)).kind, FrameKind::Decode);  // the end marker
    ASSERT_FALSE(s.buffer.playing);
    // Steady delays have brought the target down to the one-frame minimum, so the next single
    // packet is enough to resume playing.
    EXPECT_EQ(jitter_target(s), 1);
    const auto at = kSpeakerStart + milliseconds(20 * seq);
    file_packet(speakers, packet(1, seq, at), at, 1, 4);
    EXPECT_TRUE(s.buffer.playing);
}

TEST(SpeakerTable, ASpeakerIsRemovedAfterThirtyWholeSecondsOfSilence) {
    SpeakerTable speakers = new_speaker_table();
    file_packet(speakers, packet(1, 0, kSpeakerStart), kSpeakerStart, 1, 4);
    // Speaker 2 is last heard five seconds later, so at the 30 s pass it has been silent only 25 s
    // and stays.
    file_packet(speakers, packet(2, 0, kSpeakerStart), kSpeakerStart + std::chrono::seconds(5), 1, 4);
    remove_silent_speakers(speakers, kSpeakerStart + std::chrono::seconds(29));
    // 29.999 s is not yet thirty whole seconds since speaker 1 was last heard, so nobody goes.
    remove_silent_speakers(speakers, kSpeakerStart + std::chrono::milliseconds(29999));
    EXPECT_EQ(speakers.size(), 2u);
    remove_silent_speakers(speakers, kSpeakerStart + std::chrono::seconds(30));
    EXPECT_EQ(speakers.count(1), 0u);
    EXPECT_EQ(speakers.count(2), 1u);
    remove_silent_speakers(speakers, kSpeakerStart - std::chrono::seconds(60));
    EXPECT_EQ(speakers.size(), 1u) << "a pass time before the last packet removes nobody";
    // The next packet starts the speaker afresh.
    file_packet(speakers, packet(1, 9, kSpeakerStart), kSpeakerStart + std::chrono::seconds(31), 1, 4);
    EXPECT_EQ(speakers.at(1).counters.received, 1u);
    EXPECT_EQ(speakers.at(1).estimator.packets, 1u);
}

TEST(SpeakerTable, BeyondItsBoundTheSpeakerSilentForLongestGivesWay) {
    SpeakerTable speakers = new_speaker_table();
    // Fills the table with each source heard 1 ms after the one before, so source 1 is the oldest
    // until it speaks again.
    for (std::uint32_t source = 1; source <= kMaxSpeakers; ++source) {
        const auto at = kSpeakerStart + milliseconds(source);
        file_packet(speakers, packet(source, 0, at), at, 1, 4);
    }
    // Source 1 speaks again, so source 2 is now the longest silent.
    const auto later = kSpeakerStart + milliseconds(100);
    file_packet(speakers, packet(1, 1, later), later, 1, 4);
    // The table is full, so this newcomer takes the entry of source 2, last heard at 2 ms, and
    // brings its own bounds of 2 and 6.
    file_packet(speakers, packet(500, 7, later), later, 2, 6);
    EXPECT_EQ(speakers.size(), kMaxSpeakers);
    EXPECT_EQ(speakers.count(2), 0u);
    EXPECT_EQ(speakers.at(1).counters.received, 2u);
    const SpeakerState& newcomer = speakers.at(500);
    EXPECT_EQ(newcomer.counters.received, 1u) << "it starts afresh in the entry it took";
    EXPECT_EQ(newcomer.estimator.packets, 1u);
    // A fresh entry's play point is the sequence number of its first packet.
    EXPECT_EQ(newcomer.buffer.play_point, 7);
    EXPECT_EQ(newcomer.jitter_max_frames, 6);
    // No decoder was made for the newcomer; the evicted entry's decoder served it.
    EXPECT_EQ(speakers.decoders_made(), kMaxSpeakers);

    // A speaker that left frees its entry, decoder and all, for the next.
    remove_silent_speakers(speakers, later + std::chrono::seconds(30));
    // Every entry was last heard at or before later, so the pass at later + 30 s empties the
    // table.
    EXPECT_EQ(speakers.size(), 0u);
    file_packet(speakers, packet(9, 0, later), later, 1, 4);
    EXPECT_EQ(speakers.size(), 1u);
    EXPECT_EQ(speakers.decoders_made(), kMaxSpeakers);
}

TEST(SpeakerTable, PublishingAddsOnlyWhatEachCounterGained) {
    EngineStats stats;
    SpeakerState s;
    s.counters = {.received = 5, .late = 1, .concealed = 2, .fec = 3, .underruns = 1, .dropped = 4};
    // Each publish adds what every counter gained since that speaker's last publish, so the second
    // call, with nothing changed, adds nothing.
    publish_counters(s, stats);
    publish_counters(s, stats);
    s.counters.received += 2;
    s.counters.dropped += 1;
    publish_counters(s, stats);
    // 5 from the first publish plus the 2 gained before the third; dropped is likewise 4 plus 1.
    EXPECT_EQ(stats.packets_received, 7u);
    EXPECT_EQ(stats.packets_late, 1u);
    EXPECT_EQ(stats.frames_concealed, 2u);
    EXPECT_EQ(stats.frames_fec, 3u);
    EXPECT_EQ(stats.buffer_underruns, 1u);
    EXPECT_EQ(stats.packets_dropped, 5u);

    SpeakerState other;
    other.counters.received = 10;
    publish_counters(other, stats);
    EXPECT_EQ(stats.packets_received, 17u) << "speakers add to the same totals";
}

}  // namespace
}  // namespace zarvi::voice
