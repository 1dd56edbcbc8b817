#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "zarvi/voice/voice_transport.hpp"

namespace zarvi::voice::sim {

using Clock = std::chrono::steady_clock;

// Where every simulated run starts.
inline const Clock::time_point kOrigin = Clock::time_point{} + std::chrono::hours(1);
constexpr std::uint32_t kSource = 4242;
constexpr Clock::duration kFrame = std::chrono::milliseconds(20);
constexpr std::uint32_t kFrameSamples = 960;

// A network path between one remote speaker and us, and how long to talk.
struct Conditions {
    std::string name;
    double seconds = 60;
    // Every packet's delay: base plus an exponential extra with this mean.
    double base_delay_ms = 20;
    double jitter_ms = 0;
    // Losses: independent in the good state; a burst (everything lost) starts
    // with `burst_start` per packet and lasts `burst_packets` on average.
    double loss = 0;
    double burst_start = 0;
    double burst_packets = 1;
    // A share of packets held back by `reorder_ms` more.
    double reorder = 0;
    double reorder_ms = 0;
    // A share of packets delivered twice, the copy with its own delay.
    double duplicate = 0;
    // Every `spike_every_s`, the path stalls for `spike_ms` and then delivers
    // what it held at once.
    double spike_every_s = 0;
    double spike_ms = 0;
    // When the sender restarts, with new sequence numbers and timestamps
    // (negative: never).
    double restart_at_s = -1;
};

// One datagram as it reaches the receive thread.
struct Delivery {
    ReceivedAudio packet;
    Clock::time_point sent;
    // The sender's running count of audio frames (not of end markers); also
    // written into the payload.
    std::uint32_t frame = 0;
};

struct Traffic {
    // In order of arrival.
    std::vector<Delivery> deliveries;
    // Sending time of every audio frame, by frame number.
    std::vector<Clock::time_point> audio_sent;
    // Frames that reached us at least once.
    std::vector<bool> audio_delivered;
    // The sender's timestamp of every audio frame.
    std::vector<std::uint32_t> audio_timestamps;
    std::uint64_t end_markers = 0;
    Clock::time_point last_sent;
};

// Talk spurts of a speaker through the given path; the same seed gives the
// same traffic.
Traffic simulate_traffic(const Conditions& conditions, std::uint64_t seed);

// The frame number carried by an audio payload.
std::uint32_t frame_of(std::span<const std::uint8_t> payload);

// The set of paths the benchmark and the tests run.
std::vector<Conditions> standard_conditions();

}  // namespace zarvi::voice::sim
