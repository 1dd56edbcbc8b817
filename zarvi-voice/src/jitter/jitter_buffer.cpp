#include "jitter/jitter_buffer.hpp"

#include <algorithm>

#include "trace/latency_trace.hpp"

namespace zarvi::voice {
namespace {

using std::chrono::steady_clock;

// A playing buffer more than this many packets beyond its target is cut back.
constexpr std::uint16_t kTrimMargin = 6;
// Every 100 frames (2 s), a buffer whose packets all waited at least 25 ms
// and that holds more than its target plays one packet less.
constexpr std::uint16_t kSkipCheckFrames = 100;
constexpr steady_clock::duration kSkipMinWait = std::chrono::milliseconds(25);
// More consecutive misses than this (200 ms) abandon the buffer.
constexpr std::uint16_t kMaxMisses = 10;

}  // namespace

std::uint16_t JitterBuffer::buffered_count() const {
    std::uint16_t count = 0;
    for (std::uint16_t i = 0; i < kSlots; ++i) {
        const auto q = std::uint16_t(play_point + i);
        if (slot(q).holds(q)) ++count;
    }
    return count;
}

void JitterBuffer::clear_slots() {
    for (JitterSlot& s : slots) s.present = false;
}

void JitterBuffer::reset() {
    for (JitterSlot& s : slots) {
        s.seq = 0;
        s.present = false;
        s.end = false;
        s.played = false;
    }
    play_point = 0;
    playing = false;
    fresh = true;
    spurt_over = false;
    spurt_first = 0;
    misses = 0;
    skip_frames = 0;
    min_wait = kNoWait;
}

// After a spurt has played to its end marker: a packet behind the play point
// that the spurt reached and missed is a straggler. A number the spurt
// played, or one from before it, is the start of a sender that counts from
// anew, which is heard from its first packet.
bool JitterBuffer::is_straggler(std::uint16_t seq) const {
    const auto spurt_length = std::min<std::uint16_t>(std::uint16_t(play_point - spurt_first), kSlots);
    const bool within_spurt = std::uint16_t(play_point - seq) <= spurt_length;
    const JitterSlot& s = slot(seq);
    return within_spurt && !(s.seq == seq && s.played);
}

void JitterBuffer::insert(std::uint16_t seq, bool end, std::span<const std::uint8_t> payload,
                          steady_clock::time_point arrival, std::uint16_t target, ReceiveCounters& counters) {
    if (fresh) {
        play_point = seq;
        fresh = false;
        spurt_over = false;
    } else {
        const auto ahead = std::int16_t(std::uint16_t(seq - play_point));
        bool abandon = ahead >= std::int16_t(kSlots);
        if (ahead < 0) {
            if (playing) {
                ++counters.late;
                return;
            }
            if (buffered_count() + std::uint16_t(play_point - seq) < kSlots) {
                // While filling, the buffer reaches back to an early packet,
                // unless it is a straggler of the spurt that was played out.
                if (spurt_over && is_straggler(seq)) {
                    ++counters.late;
                    return;
                }
                play_point = seq;
                spurt_over = false;
            } else {
                abandon = true;
            }
        }
        if (abandon) {
            clear_slots();
            play_point = seq;
            playing = false;
            misses = 0;
            spurt_over = false;
        }
    }

    JitterSlot& s = slot(seq);
    s.seq = seq;
    s.present = true;
    s.end = end;
    s.played = false;
    s.arrival = arrival;
    s.payload.assign(payload.begin(), payload.end());
    ++counters.received;

    if (!playing) {
        // An end marker must not wait.
        if (!end && buffered_count() < target) return;
        playing = true;
        spurt_first = play_point;
        misses = 0;
        skip_frames = 0;
        min_wait = kNoWait;
    }

    // A burst that arrives late is cut back to the target at once.
    const auto span = std::uint16_t(seq - play_point);
    if (span > target + kTrimMargin) {
        const auto new_play_point = std::uint16_t(seq - target);
        for (std::uint16_t q = play_point; q != new_play_point; ++q) {
            if (slot(q).holds(q)) {
                slot(q).present = false;
                ++counters.dropped;
            }
        }
        play_point = new_play_point;
    }
}

FrameChoice JitterBuffer::next_frame(steady_clock::time_point now, std::uint16_t target, ReceiveCounters& counters) {
    if (!playing) return {};
    const std::uint16_t buffered = buffered_count();

    if (++skip_frames >= kSkipCheckFrames) {
        JitterSlot& head = slot(play_point);
        if (min_wait >= kSkipMinWait && target < buffered && head.holds(play_point) && !head.end) {
            head.present = false;
            ++play_point;
            ++counters.dropped;
        }
        min_wait = kNoWait;
        skip_frames = 0;
    }

    JitterSlot& head = slot(play_point);
    if (head.holds(play_point)) {
        latency::mark(latency::Mark::PacketPlayed, this, play_point);
        ++play_point;
        misses = 0;
        min_wait = std::min(min_wait, std::max(now - head.arrival, steady_clock::duration::zero()));
        head.present = false;
        head.played = true;
        if (head.end) {
            playing = false;
            spurt_over = true;
            if (head.payload.empty()) return {};
        }
        return {FrameKind::Decode, head.payload};
    }

    ++misses;
    if (misses > kMaxMisses) {
        clear_slots();
        playing = false;
        fresh = true;
        misses = 0;
        return {};
    }
    const auto next = std::uint16_t(play_point + 1);
    if (slot(next).holds(next) && !slot(next).payload.empty()) {
        ++play_point;
        ++counters.fec;
        return {FrameKind::Fec, slot(next).payload};
    }
    if (buffered > 0) {
        ++play_point;  // later packets are here: give up on the missing one
    } else {
        ++counters.underruns;
        min_wait = steady_clock::duration::zero();  // the buffer ran dry, so the delay is not too long
    }
    ++counters.concealed;
    return {FrameKind::Conceal, {}};
}

}  // namespace zarvi::voice
