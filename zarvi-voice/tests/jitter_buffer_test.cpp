/*
 * Drives the jitter buffer one 20 ms tick at a time and checks which frame it chooses and what it
 * counts. The fixture holds one buffer, one set of receive counters, a jitter target and a clock.
 * put inserts a packet at the current time with the current target, and next first advances the
 * clock by 20 ms and then asks for a frame, so each next call is one playout tick. Every payload
 * carries its own sequence number, which lets describe show which packet a decode or
 * error-correction choice took. SkipRuleTest adds a feeder that keeps a chosen depth queued, each
 * packet arriving a chosen wait before its turn.
 */
#include "jitter/jitter_buffer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarvi::voice {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// An hour past the clock's epoch, so no real time in these tests equals a default time_point,
// which put reads as "arrive now".
const Clock::time_point kBufferStart = Clock::time_point{} + std::chrono::hours(1);

// A payload that names its packet.
std::vector<std::uint8_t> payload_of(std::uint16_t seq) {
    // Three bytes: a marker, then the number high byte first; 258 gives {'p', 1, 2}.
    return {std::uint8_t('p'), std::uint8_t(seq >> 8), std::uint8_t(seq & 0xFF)};
}

// Renders a choice as text for EXPECT_EQ. seq_of reads the number back only from a three-byte
// payload and gives "?" otherwise. The final return is reached only for a kind outside the enum.
std::string describe(const FrameChoice& c) {
    auto seq_of = [&] {
        // << binds tighter than |, so {'p', 1, 2} reads back as 1 << 8 | 2 = 258.
        return c.payload.size() == 3 ? std::to_string(c.payload[1] << 8 | c.payload[2]) : std::string("?");
    };
    switch (c.kind) {
    case FrameKind::Nothing:
        return "nothing";
    case FrameKind::Decode:
        return "decode " + seq_of();
    case FrameKind::Fec:
        return "fec " + seq_of();
    case FrameKind::Conceal:
        return "conceal";
    }
    return "";
}

// A buffer driven with a fixed jitter target.
class JitterBufferTest : public ::testing::Test {
protected:
    JitterBuffer buffer;
    ReceiveCounters counters;
    std::uint16_t target = 2;
    Clock::time_point now = kBufferStart;

    // arrival left at its default means the packet arrives at the current time.
    void put(std::uint16_t seq, bool end = false, Clock::time_point arrival = {}) {
        buffer.insert(seq, end, payload_of(seq), arrival == Clock::time_point{} ? now : arrival, target, counters);
    }
    // An end marker with no payload, so it can neither be decoded nor lend error correction.
    void put_empty_end(std::uint16_t seq) { buffer.insert(seq, true, {}, now, target, counters); }
    // The clock moves before the call, so the first tick falls 20 ms after the last insert.
    std::string next() {
        now += milliseconds(20);
        return describe(buffer.next_frame(now, target, counters));
    }
};

TEST_F(JitterBufferTest, FillsToTheTargetThenPlaysInOrder) {
    // With target 2, one packet leaves the buffer filling with its play point at that packet; the
    // second starts playout.
    put(10);
    EXPECT_FALSE(buffer.playing);
    EXPECT_EQ(buffer.play_point, 10);
    EXPECT_EQ(next(), "nothing");
    put(11);
    EXPECT_TRUE(buffer.playing);
    EXPECT_EQ(next(), "decode 10");
    EXPECT_EQ(next(), "decode 11");
    EXPECT_EQ(counters.received, 2u);
}

TEST_F(JitterBufferTest, AnEndMarkerStartsPlayoutAtOnce) {
    // The end marker starts playout below the target, because no later packet of this spurt will
    // come.
    put(3, true);
    EXPECT_TRUE(buffer.playing);
    EXPECT_EQ(next(), "decode 3");
    EXPECT_FALSE(buffer.playing) << "playing the end marker stops playout";
    EXPECT_EQ(next(), "nothing");
}

TEST_F(JitterBufferTest, AnEmptyEndMarkerStopsWithoutAFrameAndTheNextSpurtRefills) {
    put(1);
    put(2);
    // On its turn, the empty marker yields nothing and stops playout without the fresh state that
    // abandoning sets, and the next spurt must fill to the target again.
    put_empty_end(3);
    EXPECT_EQ(next(), "decode 1");
    EXPECT_EQ(next(), "decode 2");
    EXPECT_EQ(next(), "nothing");
    EXPECT_FALSE(buffer.playing);
    EXPECT_FALSE(buffer.fresh);
    put(4);
    EXPECT_FALSE(buffer.playing) << "the start rule waits for the target again";
    put(5);
    EXPECT_TRUE(buffer.playing);
    EXPECT_EQ(next(), "decode 4");
}

TEST_F(JitterBufferTest, AnEarlyPacketWhileFillingMovesThePlayPointBack) {
    target = 3;
    // target 3 keeps the buffer filling, so 99 arriving after 100 moves the play point back
    // instead of counting as late.
    put(100);
    put(99);
    EXPECT_EQ(buffer.play_point, 99);
    put(101);
    EXPECT_TRUE(buffer.playing);
    EXPECT_EQ(next(), "decode 99");
    // Once playing, 98 is behind the play point: it counts as late and not as received, so
    // received stays at 3.
    put(98);
    EXPECT_EQ(counters.late, 1u) << "while playing it is late";
    EXPECT_EQ(counters.received, 3u);
    EXPECT_EQ(next(), "decode 100");
}

// A packet of a spurt that was already played to its end marker must not be
// played after it, nor hold up the next spurt.
TEST_F(JitterBufferTest, AStragglerOfAFinishedSpurtIsLate) {
    put(1);
    put(3);
    put_empty_end(4);
    EXPECT_EQ(next(), "decode 1");
    // 2 never came; 3 is buffered, so turn 2 is rebuilt from 3's error correction and 3 is still
    // decoded on its own turn.
    EXPECT_EQ(next(), "fec 3");
    EXPECT_EQ(next(), "decode 3");
    EXPECT_EQ(next(), "nothing");
    put(2);
    EXPECT_EQ(counters.late, 1u);
    // The empty marker 4 was consumed, so the next spurt is expected at 5.
    EXPECT_EQ(buffer.play_point, 5);
    put(5);
    put(2);
    EXPECT_EQ(counters.late, 2u) << "also once the next spurt has begun to fill";
    put(6);
    EXPECT_EQ(next(), "decode 5");
}

// A sender that counts from anew after its spurt ended is heard from its
// first packet, whether the new numbers are ones the spurt played or lie
// before it; a packet the spurt missed is still its straggler.
TEST_F(JitterBufferTest, ARestartedSequenceIsHeardFromItsFirstPacket) {
    struct Case {
        const char* what;
        std::uint16_t spurt_first;
        std::uint16_t spurt_end;  // the end marker
        std::uint16_t restart;
    } cases[] = {
        {"from numbers the spurt played", 0, 30, 0},
        {"from numbers the spurt played, halfway", 5, 40, 20},
        {"from before the spurt", 40, 70, 10},
        {"across the wrap", std::uint16_t(0 - 10), 12, std::uint16_t(0 - 5)},
    };
    for (const auto& c : cases) {
        buffer = JitterBuffer{};
        counters = {};
        // One packet near the end is left out, so it can arrive later as the spurt's straggler.
        const auto missed = std::uint16_t(c.spurt_end - 3);
        // q wraps through 65535 in the "across the wrap" case, where the spurt runs from 65526 up
        // to 12.
        for (std::uint16_t q = c.spurt_first; q != c.spurt_end; ++q) {
            if (q != missed) put(q);
            // One tick per packet keeps playout close behind the inserts.
            next();
        }
        put(c.spurt_end, true);
        while (buffer.playing) next();
        // Playing the end marker leaves the play point just past it.
        ASSERT_EQ(buffer.play_point, std::uint16_t(c.spurt_end + 1)) << c.what;

        // The missed packet is counted as late; the restart's packets that follow must not add to
        // that count.
        put(missed);
        EXPECT_EQ(counters.late, 1u) << c.what << ": a straggler the spurt missed";
        put(c.restart);
        put(std::uint16_t(c.restart + 1));
        EXPECT_EQ(counters.late, 1u) << c.what;
        EXPECT_EQ(next(), "decode " + std::to_string(c.restart)) << c.what;
        EXPECT_EQ(next(), "decode " + std::to_string(std::uint16_t(c.restart + 1))) << c.what;
    }
}

TEST_F(JitterBufferTest, ARestartFarBehindAFinishedSpurtStartsAfresh) {
    put(1000);
    put_empty_end(1001);
    next();
    EXPECT_EQ(next(), "nothing");
    // 20 lies far behind the finished spurt's 1002, so it starts a new fill instead of counting as
    // late.
    put(20);
    EXPECT_EQ(counters.late, 0u);
    EXPECT_EQ(buffer.play_point, 20);
    put(21);
    EXPECT_EQ(next(), "decode 20");
}

TEST_F(JitterBufferTest, AnEarlyPacketTooFarBackAbandonsTheContents) {
    // A target this high keeps the buffer filling, so the early packet is judged against stored
    // contents rather than playout.
    target = 64;  // keep filling
    for (std::uint16_t s = 0; s < 40; ++s) put(s);
    put(std::uint16_t(0 - 30));  // 40 buffered + 30 back is beyond the 64 slots
    // The buffer dropped all 40 and kept only the early packet.
    EXPECT_EQ(buffer.play_point, std::uint16_t(0 - 30));
    EXPECT_EQ(buffer.buffered_count(), 1);
}

TEST_F(JitterBufferTest, APacketSixtyFourAheadRestartsTheBufferAtIt) {
    put(0);
    put(1);
    ASSERT_TRUE(buffer.playing);
    put(63);
    EXPECT_TRUE(buffer.playing) << "63 ahead still fits (and is trimmed)";
    put(63 + 64 + 1);
    EXPECT_FALSE(buffer.playing);
    // The restart takes the far packet as its play point, with nothing else stored and the miss
    // count back at zero.
    EXPECT_EQ(buffer.play_point, 128);
    EXPECT_EQ(buffer.buffered_count(), 1);
    EXPECT_EQ(buffer.misses, 0);
}

TEST_F(JitterBufferTest, ALateBurstIsTrimmedBackToTheTarget) {
    put(0);
    put(1);
    ASSERT_TRUE(buffer.playing);
    for (std::uint16_t s = 2; s <= 8; ++s) put(s);
    EXPECT_EQ(buffer.play_point, 0) << "a span of 8 is within target + 6";
    put(9);
    // Packet 9 stretches the span past target + 6, so it is trimmed to 7..9: 7 packets (0..6) are
    // dropped and 9 - 7 + 1 = 3 remain, one more than the target.
    EXPECT_EQ(buffer.play_point, 7);
    EXPECT_EQ(counters.dropped, 7u);
    EXPECT_EQ(buffer.buffered_count(), 3);
    EXPECT_EQ(next(), "decode 7");
}

TEST_F(JitterBufferTest, OneLostPacketComesFromItsSuccessorsErrorCorrection) {
    put(0);
    put(1);
    put(3);
    EXPECT_EQ(next(), "decode 0");
    EXPECT_EQ(next(), "decode 1");
    // Turn 2 has no packet, but 3 is buffered and its error correction stands in for 2.
    EXPECT_EQ(next(), "fec 3");
    EXPECT_EQ(next(), "decode 3");
    EXPECT_EQ(counters.fec, 1u);
    EXPECT_EQ(counters.concealed, 0u);
}

TEST_F(JitterBufferTest, MissingPacketsAreConcealedAndSkippedWhenLaterOnesWait) {
    put(0);
    put(1);
    put(4);
    EXPECT_EQ(next(), "decode 0");
    EXPECT_EQ(next(), "decode 1");
    // Turn 2 is concealed and the play point jumps to 3, the packet just before 4, because 4 can
    // supply 3 through its error correction.
    EXPECT_EQ(next(), "conceal") << "2 is missing and 3 too, but 4 waits";
    EXPECT_EQ(buffer.play_point, 3);
    EXPECT_EQ(next(), "fec 4");
    EXPECT_EQ(next(), "decode 4");
    EXPECT_EQ(counters.concealed, 1u);
    EXPECT_EQ(counters.underruns, 0u);
    // With nothing buffered, the concealment is also counted as an underrun.
    EXPECT_EQ(next(), "conceal") << "nothing left";
    EXPECT_EQ(buffer.play_point, 5) << "an empty buffer waits for the missing packet";
    EXPECT_EQ(counters.underruns, 1u);
    put(5);
    EXPECT_EQ(next(), "decode 5");
}

TEST_F(JitterBufferTest, AnEndMarkerWithoutPayloadGivesNoErrorCorrection) {
    put(0);
    put(1);
    put_empty_end(3);
    next();
    next();
    // Turn 2 is concealed rather than rebuilt, because the marker at 3 has no payload to carry
    // error correction.
    EXPECT_EQ(next(), "conceal");
    EXPECT_EQ(next(), "nothing");
    EXPECT_FALSE(buffer.playing);
}

TEST_F(JitterBufferTest, ElevenMissesInARowAbandonTheBuffer) {
    put(0);
    put(1);
    next();
    next();
    // Every concealment here is also an underrun, because nothing is buffered.
    for (int i = 1; i <= 10; ++i) EXPECT_EQ(next(), "conceal") << "miss " << i;
    EXPECT_EQ(counters.concealed, 10u);
    EXPECT_EQ(counters.underruns, 10u);
    // The eleventh miss ends playout and sets fresh, so the next packet restarts the buffer at its
    // own number.
    EXPECT_EQ(next(), "nothing");
    EXPECT_FALSE(buffer.playing);
    EXPECT_TRUE(buffer.fresh);
    put(500);
    EXPECT_EQ(buffer.play_point, 500) << "the next packet restarts the buffer";
}

TEST_F(JitterBufferTest, ADuplicateReplacesItsTwinAndIsPlayedOnce) {
    put(0);
    put(0);
    // Both copies count as received, but only one is stored, which keeps the buffer below the
    // target of 2.
    EXPECT_EQ(counters.received, 2u);
    EXPECT_EQ(buffer.buffered_count(), 1);
    EXPECT_FALSE(buffer.playing);
    put(1);
    EXPECT_EQ(next(), "decode 0");
    // After 0 is played, a third copy is behind the play point and counts as late.
    put(0);
    EXPECT_EQ(counters.late, 1u);
    EXPECT_EQ(next(), "decode 1");
}

TEST_F(JitterBufferTest, SequenceNumbersWrap) {
    put(65534);
    put(65535);
    // Ordering follows 16-bit distance, so 0 comes right after 65535.
    put(0);
    EXPECT_EQ(next(), "decode 65534");
    EXPECT_EQ(next(), "decode 65535");
    EXPECT_EQ(next(), "decode 0");
}

// Every 100 frames a buffer holding more than its target, whose packets all
// waited at least 25 ms, throws its oldest packet away.
class SkipRuleTest : public JitterBufferTest {
protected:
    // Keeps `depth` packets queued beyond the one played, each arriving
    // `wait` before its turn comes.
    std::uint16_t seq = 0;
    // Fills until depth + 1 packets lie from the play point onward and then plays one tick,
    // failing on any choice but a decode. Each packet's arrival is set to the tick that will play
    // it minus `wait`. For example, with play point 0, depth 4 and wait 80 ms, packet 0 (turn 1)
    // arrives 20 - 80 = 60 ms before now.
    void play_frames(int frames, std::uint16_t depth, milliseconds wait) {
        for (int i = 0; i < frames; ++i) {
            // The 16-bit difference keeps the distance right across the number wrap.
            while (std::uint16_t(seq - buffer.play_point) <= depth) {
                const int turn = 1 + std::uint16_t(seq - buffer.play_point);
                put(seq, false, now + milliseconds(20) * turn - wait);
                ++seq;
            }
            const std::string choice = next();
            ASSERT_EQ(choice.substr(0, 6), "decode") << "frame " << i;
        }
    }
};

TEST_F(SkipRuleTest, ABufferDeeperThanItsTargetLosesOnePacketEveryHundredFrames) {
    play_frames(1, 4, milliseconds(80));
    EXPECT_EQ(counters.dropped, 0u);
    play_frames(98, 4, milliseconds(80));
    EXPECT_EQ(counters.dropped, 0u);
    const std::uint16_t before = buffer.play_point;
    play_frames(1, 4, milliseconds(80));
    EXPECT_EQ(counters.dropped, 1u);
    // The skip and the tick's decode each advance the play point by one.
    EXPECT_EQ(buffer.play_point, before + 2) << "one skipped, one played";
    play_frames(100, 4, milliseconds(80));
    EXPECT_EQ(counters.dropped, 2u);
}

TEST_F(SkipRuleTest, AShortWaitOrABufferAtItsTargetSkipsNothing) {
    play_frames(300, 4, milliseconds(20));
    EXPECT_EQ(counters.dropped, 0u) << "a packet that waited under 25 ms";
    target = 5;
    // With a target of 5, four packets queued beyond the one played are not more than the target.
    play_frames(300, 4, milliseconds(80));
    EXPECT_EQ(counters.dropped, 0u) << "not more than the target buffered";
}

}  // namespace
}  // namespace zarvi::voice
