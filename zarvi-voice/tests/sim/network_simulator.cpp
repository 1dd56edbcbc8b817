/*
 * Generates a repeatable stream of voice packets from one sender and passes each through a
 * simulated network path. simulate_traffic steps in 20 ms ticks, alternating talk spurts and
 * pauses of random length. It sends an audio frame on each talking tick and an end marker when a
 * spurt closes. Path decides for each packet whether it is lost and when its one or two copies
 * arrive. Every frame number is written into its payload for frame_of to read back, and the
 * deliveries are finally sorted by arrival. One generator, seeded once, drives both the speech
 * pattern and the path, so the same seed and conditions give the same traffic.
 */
#include "sim/network_simulator.hpp"

#include <algorithm>
#include <random>

namespace zarvi::voice::sim {
namespace {

using std::chrono::microseconds;

// Conversational speech: talk spurts of about 1.5 s and pauses of about
// 0.8 s, each at least 0.3 s (exponential lengths).
constexpr double kMeanTalkFrames = 75;
constexpr double kMeanPauseFrames = 40;
// Lengths are floored at 15 frames, or 0.3 s.
constexpr int kMinStateFrames = 15;
// A restarted sender comes back after this many silent frames.
constexpr int kRestartGapFrames = 50;
constexpr std::size_t kPayloadBytes = 60;

// Rounded to the nearest microsecond, so 0.0004 ms becomes 0.
microseconds from_ms(double ms) { return microseconds(std::llround(ms * 1000)); }

class Path {
public:
    // Keeps references to the conditions and the generator, so both must outlive the Path.
    Path(const Conditions& c, std::mt19937_64& random) : c_(c), random_(random) {}

    // Whether the packet is lost; otherwise its arrival times (one or two).
    std::vector<Clock::time_point> carry(Clock::time_point sent) {
        if (lost()) return {};
        std::vector<Clock::time_point> arrivals{sent + delay(sent)};
        if (chance(c_.duplicate)) arrivals.push_back(sent + delay(sent));
        return arrivals;
    }

private:
    // A probability of zero or less draws no number, leaving the generator's sequence untouched.
    bool chance(double p) { return p > 0 && std::uniform_real_distribution<double>(0, 1)(random_) < p; }

    // A burst in progress takes packets before any new draw. Outside one, a new burst or an
    // independent loss may take the packet.
    bool lost() {
        if (burst_left_ > 0) {
            --burst_left_;
            return true;
        }
        if (chance(c_.burst_start)) {
            // Geometric lengths of at least one packet with the given mean.
            burst_left_ = std::geometric_distribution<int>(1 / c_.burst_packets)(random_);
            return true;
        }
        return chance(c_.loss);
    }

    // Base delay, plus exponential jitter with mean jitter_ms, plus reorder_ms for a reordered
    // packet.
    Clock::duration delay(Clock::time_point sent) {
        double ms = c_.base_delay_ms;
        if (c_.jitter_ms > 0) ms += std::exponential_distribution<double>(1 / c_.jitter_ms)(random_);
        if (chance(c_.reorder)) ms += c_.reorder_ms;
        Clock::duration d = from_ms(ms);
        if (c_.spike_every_s > 0) {
            // Inside a stall, the packet waits for its end.
            const auto period = from_ms(c_.spike_every_s * 1000);
            // Stalls start at each multiple of the period, the first period excepted. With a 5 s
            // period and a 300 ms stall, a packet sent 10.1 s in waits 200 ms more.
            const auto into = (sent - kOrigin) % period;
            const auto stall = from_ms(c_.spike_ms);
            if (sent - kOrigin >= period && into < stall) d += stall - into;
        }
        return d;
    }

    const Conditions& c_;
    std::mt19937_64& random_;
    int burst_left_ = 0;
};

// 60 bytes of 0x5A with the frame number little-endian in the first four; frame 258 gives 02 01 00
// 00.
void write_payload(std::uint32_t frame, std::vector<std::uint8_t>& payload) {
    payload.assign(kPayloadBytes, 0x5A);
    for (int i = 0; i < 4; ++i) payload[i] = std::uint8_t(frame >> (8 * i));
}

}  // namespace

// Reads back up to four little-endian bytes; a shorter payload yields only the bytes present.
std::uint32_t frame_of(std::span<const std::uint8_t> payload) {
    std::uint32_t frame = 0;
    for (int i = 0; i < 4 && i < int(payload.size()); ++i) frame |= std::uint32_t(payload[i]) << (8 * i);
    return frame;
}

Traffic simulate_traffic(const Conditions& c, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    Path path(c, random);
    auto state_frames = [&](double mean) {
        return std::max(kMinStateFrames, int(std::exponential_distribution<double>(1 / mean)(random)));
    };

    Traffic traffic;
    // 20 ms ticks, so 60 s gives 3000.
    const auto ticks = std::int64_t(c.seconds * 1000 / 20);
    const std::int64_t restart_tick = c.restart_at_s < 0 ? -1 : std::int64_t(c.restart_at_s * 1000 / 20);
    // Sequence numbers and timestamps start at random values and wrap.
    std::uint16_t seq = std::uint16_t(random());
    std::uint32_t timestamp = std::uint32_t(random());
    bool talking = false;
    // The first pause is a quarter length, at least 3 frames.
    int left = state_frames(kMeanPauseFrames) / 4;
    // Sequence numbers advance for audio and end markers alike. Only audio frames take a frame
    // number and a slot in the per-frame vectors; an end marker's delivery records frame 0.
    auto send = [&](bool end, Clock::time_point at) {
        ReceivedAudio packet{.arrival = {}, .source = kSource, .timestamp = timestamp, .end = end, .seq = seq++};
        const std::uint32_t frame = std::uint32_t(traffic.audio_sent.size());
        if (!end) {
            write_payload(frame, packet.payload);
            traffic.audio_sent.push_back(at);
            traffic.audio_timestamps.push_back(packet.timestamp);
            traffic.audio_delivered.push_back(false);
        } else {
            ++traffic.end_markers;
        }
        for (Clock::time_point arrival : path.carry(at)) {
            // A frame counts as delivered if any copy arrives.
            if (!end) traffic.audio_delivered.back() = true;
            packet.arrival = arrival;
            traffic.deliveries.push_back({packet, at, end ? 0 : frame});
        }
    };

    for (std::int64_t tick = 0; tick < ticks; ++tick) {
        const Clock::time_point at = kOrigin + kFrame * tick;
        // The closing end marker keeps the old timestamp and sequence; then the numbering jumps
        // and 50 silent frames follow.
        if (tick == restart_tick) {
            // A new engine: its numbering starts anywhere, after a pause.
            if (talking) send(true, at);
            seq = std::uint16_t(random());
            timestamp = std::uint32_t(random());
            talking = false;
            left = kRestartGapFrames;
        }
        if (left == 0) {
            talking = !talking;
            left = state_frames(talking ? kMeanTalkFrames : kMeanPauseFrames);
            if (!talking) send(true, at);  // the first frame of the pause closes the spurt
        }
        if (talking) send(false, at);
        --left;
        // Advances 960 samples every tick, pauses included.
        timestamp += kFrameSamples;
        traffic.last_sent = at;
    }
    // A sender that stops while talking closes its spurt.
    if (talking) send(true, traffic.last_sent + kFrame);
    // Stable, so copies arriving at the same instant keep the order they were generated in.
    std::stable_sort(traffic.deliveries.begin(), traffic.deliveries.end(),
                     [](const Delivery& a, const Delivery& b) { return a.packet.arrival < b.packet.arrival; });
    return traffic;
}

// Nine paths; fields left out keep the Conditions defaults, such as 60 s and no loss.
std::vector<Conditions> standard_conditions() {
    std::vector<Conditions> list;
    list.push_back({.name = "clean wire", .base_delay_ms = 10, .jitter_ms = 1});
    list.push_back({.name = "wifi", .base_delay_ms = 20, .jitter_ms = 8, .loss = 0.01});
    list.push_back({.name = "random loss 5%", .base_delay_ms = 30, .jitter_ms = 3, .loss = 0.05});
    list.push_back(
        {.name = "bursty loss", .base_delay_ms = 30, .jitter_ms = 3, .burst_start = 0.02, .burst_packets = 4});
    list.push_back({.name = "mobile",
                    .base_delay_ms = 60,
                    .jitter_ms = 25,
                    .loss = 0.02,
                    .burst_start = 0.005,
                    .burst_packets = 3});
    list.push_back({.name = "heavy jitter", .base_delay_ms = 50, .jitter_ms = 60, .loss = 0.01});
    list.push_back({.name = "reorder+dup",
                    .base_delay_ms = 25,
                    .jitter_ms = 4,
                    .reorder = 0.1,
                    .reorder_ms = 30,
                    .duplicate = 0.05});
    list.push_back({.name = "stalls", .base_delay_ms = 20, .jitter_ms = 3, .spike_every_s = 5, .spike_ms = 300});
    list.push_back({.name = "sender restart", .base_delay_ms = 20, .jitter_ms = 5, .loss = 0.01, .restart_at_s = 30});
    return list;
}

}  // namespace zarvi::voice::sim
