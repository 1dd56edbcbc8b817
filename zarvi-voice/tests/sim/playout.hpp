#pragma once

#include <cstdint>
#include <vector>

#include "sim/network_simulator.hpp"
#include "jitter/jitter_buffer.hpp"

namespace zarvi::voice::sim {

// What the receiver played for one 20 ms frame; `frame` is the frame decoded,
// or the one rebuilt from its successor's error correction.
struct PlayedFrame {
    Clock::time_point at;
    FrameKind kind = FrameKind::Nothing;
    std::uint32_t frame = 0;
};

// The engine's receive side, with its passes every 2 ms and a playback
// device taking one frame every 20 ms.
constexpr Clock::duration kPassPeriod = std::chrono::milliseconds(2);
// The playback clock is not aligned with the sender's.
constexpr Clock::duration kMixPhase = std::chrono::milliseconds(7);

struct OurPlayout {
    std::vector<PlayedFrame> log;
    // The engine's totals, as published.
    ReceiveCounters published;
    // The most packets held beyond the jitter target while playing.
    int most_beyond_target = 0;
    // The speaker was gone by the end of the run.
    bool speaker_removed = false;
};

// Runs our speaker table over the traffic, and on for `tail` after the
// sender has stopped.
OurPlayout run_our_playout(const Traffic& traffic, Clock::duration tail);

struct Summary {
    std::uint64_t sent = 0;
    std::uint64_t network_lost = 0;
    std::uint64_t decoded = 0;
    std::uint64_t fec = 0;
    std::uint64_t concealed = 0;
    // Frames that arrived but were never decoded.
    std::uint64_t late_lost = 0;
    std::uint64_t decoded_twice = 0;
    std::uint64_t out_of_order = 0;
    // From the first arrival of a frame to its decoding.
    double mean_buffering_ms = 0;
    // From sending to decoding.
    double mean_delay_ms = 0;
};

Summary summarize(const Traffic& traffic, const std::vector<PlayedFrame>& log);

}  // namespace zarvi::voice::sim
