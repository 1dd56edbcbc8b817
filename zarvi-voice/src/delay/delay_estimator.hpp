#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

namespace zarvi::voice {

// Learns how much each packet of one speaker is delayed beyond the best case
// of the last 100 to 125 packets, in a decaying histogram of 20 ms bins.
struct DelayEstimator {
    static constexpr std::uint32_t kWindowPackets = 25;
    static constexpr std::size_t kPastWindows = 4;
    static constexpr std::size_t kBins = 8;
    static constexpr double kInfinity = std::numeric_limits<double>::infinity();

    // Arrival of the speaker's first packet.
    std::optional<std::chrono::steady_clock::time_point> first_arrival;
    // The sender's timestamps unwrapped.
    std::int64_t timestamp_total = 0;
    std::uint32_t last_timestamp = 0;
    // Relative delays in ms.
    double window_min = kInfinity;
    std::uint32_t window_count = 0;
    std::array<double, kPastWindows> past_minima = {kInfinity, kInfinity, kInfinity, kInfinity};
    std::size_t past_index = 0;
    // Bin 0 counts delays up to 5 ms beyond the baseline, bin k (1 to 6) up
    // to 5 + 20 k ms, bin 7 the rest; the total tends to 1.
    std::array<double, kBins> bins{};
    // Stops at its largest value.
    std::uint32_t packets = 0;

    // Takes one packet's arrival and the sender's timestamp (48 kHz samples).
    void update(std::chrono::steady_clock::time_point arrival, std::uint32_t timestamp);

    // Frames to hold so that 97 % of the histogram's mass arrives in time,
    // from 1 to 8; 2 until ten packets have been seen.
    std::uint16_t histogram_frames() const;
};

}  // namespace zarvi::voice
