// The jitter buffer and delay estimator driven frame by frame through
// simulated networks, in the way the engine drives them.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "sim/network_simulator.hpp"
#include "sim/playout.hpp"

namespace zarvi::voice::sim {
namespace {

// A fixed seed, so each condition simulates the same traffic on every run and the bounds below can
// be checked exactly.
constexpr std::uint64_t kSeed = 20240611;
// Long enough for a silent speaker to be removed.
constexpr Clock::duration kTail = std::chrono::seconds(31);

// On a name that is not found, records a non-fatal failure and returns default conditions, so the
// test goes on with those.
Conditions find(const std::string& name) {
    for (const Conditions& c : standard_conditions()) {
        if (c.name == name) return c;
    }
    ADD_FAILURE() << "no conditions named " << name;
    return {};
}

struct SimRun {
    Traffic traffic;
    OurPlayout playout;
    Summary summary;
};

// Traffic comes first, the playout needs it, and the summary compares the two. kTail runs the
// playout on long enough for the silent speaker to be removed.
SimRun run(const Conditions& c) {
    SimRun r{.traffic = simulate_traffic(c, kSeed)};
    r.playout = run_our_playout(r.traffic, kTail);
    r.summary = summarize(r.traffic, r.playout.log);
    return r;
}

TEST(JitterSimulation, EveryPathKeepsTheBuffersRules) {
    for (const Conditions& c : standard_conditions()) {
        SCOPED_TRACE(c.name);
        const SimRun r = run(c);
        const Summary& s = r.summary;
        ASSERT_GT(s.sent, 1000u);
        EXPECT_EQ(s.decoded_twice, 0u);
        EXPECT_EQ(s.out_of_order, 0u);
        // Each frame sent is counted exactly once: decoded, lost to lateness, or lost on the
        // network.
        EXPECT_EQ(s.decoded + s.late_lost + s.network_lost, s.sent);
        // Every packet is either stored or counted late.
        EXPECT_EQ(r.playout.published.received + r.playout.published.late, r.traffic.deliveries.size());
        EXPECT_EQ(r.playout.published.concealed, s.concealed);
        EXPECT_EQ(r.playout.published.fec, s.fec);
        // Every underrun is a concealment, but concealments also cover gaps while packets still
        // wait.
        EXPECT_LE(r.playout.published.underruns, s.concealed);
        EXPECT_LE(r.playout.most_beyond_target, 7) << "trimming bounds a playing buffer";
        EXPECT_TRUE(r.playout.speaker_removed);
    }
}

TEST(JitterSimulation, ACleanPathPlaysEverythingWithLittleBuffering) {
    const SimRun r = run(find("clean wire"));
    // With no loss, no packet is late, concealed or rebuilt, and nothing is trimmed.
    EXPECT_EQ(r.summary.network_lost, 0u);
    EXPECT_EQ(r.summary.late_lost, 0u);
    EXPECT_EQ(r.summary.concealed, 0u);
    EXPECT_EQ(r.summary.fec, 0u);
    EXPECT_EQ(r.playout.published.dropped, 0u);
    EXPECT_LT(r.summary.mean_buffering_ms, 25.0) << "one frame of target";
}

// How long the frames of each talk spurt waited between arriving and being
// decoded, the median per spurt, in spurt order.
std::vector<double> spurt_buffering_ms(const SimRun& r) {
    // Frames never delivered keep the time_point maximum; the minimum over copies keeps a
    // duplicated frame's first arrival.
    std::vector<Clock::time_point> arrival(r.traffic.audio_sent.size(), Clock::time_point::max());
    for (const Delivery& d : r.traffic.deliveries)
        if (!d.packet.end) arrival[d.frame] = std::min(arrival[d.frame], d.packet.arrival);
    std::vector<std::vector<double>> spurts;
    std::optional<std::uint32_t> last;
    for (const PlayedFrame& p : r.playout.log) {
        if (p.kind != FrameKind::Decode) continue;
        // The sender's pauses separate the spurts.
        if (!last || r.traffic.audio_sent[p.frame] - r.traffic.audio_sent[*last] > kFrame) spurts.emplace_back();
        last = p.frame;
        spurts.back().push_back(std::chrono::duration<double, std::milli>(p.at - arrival[p.frame]).count());
    }
    std::vector<double> medians;
    for (auto& waits : spurts) {
        // nth_element finds the median without a full sort; with an even count it takes the upper
        // middle, for example index 2 of 4.
        std::nth_element(waits.begin(), waits.begin() + std::ptrdiff_t(waits.size() / 2), waits.end());
        medians.push_back(waits[waits.size() / 2]);
    }
    return medians;
}

TEST(JitterSimulation, OnACleanPathEveryTalkSpurtWaitsLessThanOneFrame) {
    const SimRun r = run(find("clean wire"));
    const auto spurts = spurt_buffering_ms(r);
    ASSERT_GT(spurts.size(), 10u);
    // The first spurt starts while the estimator learns, two frames deep;
    // after it, a jitter target of one frame: a packet waits only for the
    // next mix, whatever came before.
    EXPECT_LT(spurts.front(), 40.0);
    for (std::size_t i = 1; i < spurts.size(); ++i) EXPECT_LT(spurts[i], 20.0) << "talk spurt " << i;
}

TEST(JitterSimulation, LostPacketsComeBackFromErrorCorrection) {
    const SimRun r = run(find("random loss 5%"));
    EXPECT_GT(r.summary.network_lost, 50u);
    // More than half of the frames lost on the network must come back through their successors'
    // error correction, and fewer than 1 % may be lost to lateness.
    EXPECT_GT(r.summary.fec, r.summary.network_lost / 2);
    EXPECT_LT(r.summary.late_lost, r.summary.sent / 100);
}

TEST(JitterSimulation, DuplicatesAndReorderingAreNeverPlayedTwiceOrOutOfOrder) {
    const SimRun r = run(find("reorder+dup"));
    // received plus late counts every delivery, so exceeding the number sent shows that copies
    // arrived.
    EXPECT_GT(r.playout.published.received + r.playout.published.late, r.summary.sent) << "copies arrived";
    EXPECT_EQ(r.summary.decoded_twice, 0u);
    EXPECT_EQ(r.summary.out_of_order, 0u);
}

TEST(JitterSimulation, AStallsBurstIsTrimmedBackToTheTarget) {
    const SimRun r = run(find("stalls"));
    // A burst after a stall must have been trimmed, and the mean wait stays under 60 ms.
    EXPECT_GT(r.playout.published.dropped, 0u);
    EXPECT_LT(r.summary.mean_buffering_ms, 60.0) << "the delay does not stay at the stall's length";
}

TEST(JitterSimulation, PlayoutResumesSoonAfterASenderRestart) {
    const Conditions c = find("sender restart");
    const SimRun r = run(c);
    // The restart moment is converted from seconds to whole milliseconds after the simulation
    // origin.
    const Clock::time_point restart = kOrigin + std::chrono::milliseconds(std::int64_t(c.restart_at_s * 1000));
    Clock::time_point first_after = Clock::time_point::max();
    for (const Delivery& d : r.traffic.deliveries) {
        // The first audio arrival sent after the restart; end markers carry no frame to play.
        if (d.sent >= restart && !d.packet.end) first_after = std::min(first_after, d.packet.arrival);
    }
    Clock::time_point first_decoded_after = Clock::time_point::max();
    int decoded_after = 0;
    for (const PlayedFrame& p : r.playout.log) {
        if (p.kind != FrameKind::Decode || r.traffic.audio_sent[p.frame] < restart) continue;
        first_decoded_after = std::min(first_decoded_after, p.at);
        ++decoded_after;
    }
    ASSERT_NE(first_after, Clock::time_point::max());
    // Playout must pick up within 100 ms of the restarted sender's first arrival, go on for more
    // than 500 decodes, and lose under 2 % to lateness.
    EXPECT_LT(first_decoded_after - first_after, std::chrono::milliseconds(100));
    EXPECT_GT(decoded_after, 500);
    EXPECT_LT(r.summary.late_lost, r.summary.sent / 50);
}

TEST(JitterSimulation, HeavyJitterRaisesTheTargetToItsBound) {
    const SimRun r = run(find("heavy jitter"));
    const SimRun calm = run(find("wifi"));
    // The heavy-jitter path must buffer longer than the wifi path on the same seed, and by more
    // than two frames.
    EXPECT_GT(r.summary.mean_buffering_ms, calm.summary.mean_buffering_ms);
    EXPECT_GT(r.summary.mean_buffering_ms, 40.0);
}

}  // namespace
}  // namespace zarvi::voice::sim
