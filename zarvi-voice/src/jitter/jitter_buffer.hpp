#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

namespace zarvi::voice {

// A speaker's receive counters (see the speaker state for what each counts).
struct ReceiveCounters {
    std::uint64_t received = 0;
    std::uint64_t late = 0;
    std::uint64_t concealed = 0;
    std::uint64_t fec = 0;
    std::uint64_t underruns = 0;
    std::uint64_t dropped = 0;
};

// One place of the buffer; its payload buffer is reused from packet to packet.
struct JitterSlot {
    std::vector<std::uint8_t> payload;
    std::chrono::steady_clock::time_point arrival;
    std::uint16_t seq = 0;
    bool present = false;
    // The packet is an end marker.
    bool end = false;
    // The packet `seq` was played from this slot.
    bool played = false;

    bool holds(std::uint16_t q) const { return present && seq == q; }
};

// What to play for one 20 ms frame.
enum class FrameKind : std::uint8_t {
    // The speaker adds nothing.
    Nothing,
    // Decode the payload.
    Decode,
    // Decode the error-correction data of the payload, the next packet's.
    Fec,
    // Conceal one lost frame.
    Conceal,
};

struct FrameChoice {
    FrameKind kind = FrameKind::Nothing;
    // Valid until the next packet is filed; empty unless decoding.
    std::span<const std::uint8_t> payload;
};

// One speaker's playout buffer: up to 64 packets by sequence number, and the
// rules that decide, frame by frame, what to play.
struct JitterBuffer {
    static constexpr std::size_t kSlots = 64;
    // The largest duration: nothing has been played since the last skip check.
    static constexpr std::chrono::steady_clock::duration kNoWait = std::chrono::steady_clock::duration::max();

    // Packet `seq` lives in slot `seq` mod 64.
    std::array<JitterSlot, kSlots> slots;
    // The sequence number of the next packet to play.
    std::uint16_t play_point = 0;
    bool playing = false;
    // Nothing filed since creation or since the buffer was abandoned; the next
    // packet sets the play point.
    bool fresh = true;
    // The play point follows a played end marker: a packet just behind it
    // that the finished spurt missed is a straggler of it, and late.
    bool spurt_over = false;
    // Where the latest spurt began to play.
    std::uint16_t spurt_first = 0;
    // Consecutive frames whose packet was missing.
    std::uint16_t misses = 0;
    // Frames played since the last skip check.
    std::uint16_t skip_frames = 0;
    // The shortest time a packet played since the last skip check waited.
    std::chrono::steady_clock::duration min_wait = kNoWait;

    // Packets lying within the 64 sequence numbers from the play point.
    std::uint16_t buffered_count() const;

    // Files one packet, given the speaker's current jitter target in frames.
    void insert(std::uint16_t seq, bool end, std::span<const std::uint8_t> payload,
                std::chrono::steady_clock::time_point arrival, std::uint16_t target, ReceiveCounters& counters);

    // Chooses the next frame, `now` being when the mixing of this frame began.
    FrameChoice next_frame(std::chrono::steady_clock::time_point now, std::uint16_t target, ReceiveCounters& counters);

    // Back to the start values, keeping the slots' payload buffers.
    void reset();

private:
    JitterSlot& slot(std::uint16_t q) { return slots[q % kSlots]; }
    const JitterSlot& slot(std::uint16_t q) const { return slots[q % kSlots]; }
    void clear_slots();
    bool is_straggler(std::uint16_t seq) const;
};

}  // namespace zarvi::voice
