/*
 * Rebuilds each frame's path from A's capture to B's playback out of the trace events, which it
 * reads in recorded order. A first pass builds several views of the events: sample-position
 * progress for A's capture callbacks and reads and for B's playback callbacks, maps of frame
 * completion, sends and arrivals, and a list of mixed frames queued into B's ring. A second pass
 * joins these by sequence number and frame timestamp into seven stage durations per frame, plus
 * two lateness series. Progress lookups treat the frame timestamp as a capture sample position.
 */
#include "stage_times.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>

namespace zarvi::bench {
namespace {

using voice::latency::Event;
using voice::latency::Mark;
using Instant = std::chrono::steady_clock::time_point;

constexpr double kMsPerSample = 1.0 / 48.0;  // at 48 kHz

double ms_between(Instant from, Instant to) { return std::chrono::duration<double, std::milli>(to - from).count(); }

// When a ring's sample positions passed one end: (samples so far, instant).
struct Progress {
    // Each step's first is a running total, so the steps are sorted for upper_bound.
    std::vector<std::pair<std::uint64_t, Instant>> steps;

    void add(std::uint64_t count, Instant at) {
        // For example, adds of 480 and 480 give the steps (480, t1) and (960, t2).
        const std::uint64_t total = steps.empty() ? count : steps.back().first + count;
        steps.emplace_back(total, at);
    }
    // The instant at which sample `position` went past.
    std::optional<Instant> at(std::uint64_t position) const {
        // Finds the first step whose total exceeds position, meaning the call that carried that
        // sample. With the steps above, position 500 gives t2, and 960 or more gives nullopt.
        const auto found = std::upper_bound(steps.begin(), steps.end(), position,
                                            [](std::uint64_t p, const auto& step) { return p < step.first; });
        if (found == steps.end()) return std::nullopt;
        return found->second;
    }
};

// Returns the stream of the first event with that mark that passes the filter, or nullptr if none
// does.
const void* stream_of(std::span<const Event> events, Mark mark, bool (*wanted)(const Event&)) {
    for (const Event& e : events)
        if (e.mark == mark && wanted(e)) return e.stream;
    return nullptr;
}

}  // namespace

StageTimes stage_times(std::span<const Event> events) {
    // A's capture ring is the one whose frames were sent; B's playback ring
    // is the one whose mixed frames held a speaker.
    const void* capture = stream_of(events, Mark::FrameSent, [](const Event&) { return true; });
    const void* playback = stream_of(events, Mark::FrameQueued, [](const Event& e) { return e.b > 0; });

    Progress callbacks, reads, played_out;
    std::map<std::uint64_t, Instant> complete;
    std::map<std::uint16_t, std::pair<std::uint64_t, Instant>> sent;  // seq: timestamp, instant
    std::map<std::uint16_t, Instant> arrived;
    std::optional<Instant> last_pass;
    StageTimes times;
    // A packet taken for the mix waits for its frame to reach the ring.
    std::optional<std::pair<std::uint16_t, Instant>> mixing;
    std::uint64_t queued_total = 0;
    struct Queued {
        std::uint16_t seq;
        Instant played, queued;
        std::uint64_t first_sample;
    };
    std::vector<Queued> queued;

    for (const Event& e : events) {
        switch (e.mark) {
        case Mark::CaptureCallback:
            if (e.stream == capture) callbacks.add(e.a, e.at);
            break;
        case Mark::CaptureRead:
            if (e.stream == capture) reads.add(e.a, e.at);
            break;
        case Mark::PassStart:
            if (e.stream != capture) break;
            if (last_pass) times.pass_interval_ms.push_back(ms_between(*last_pass, e.at));
            last_pass = e.at;
            break;
        case Mark::FrameComplete:
            if (e.stream == capture) complete[e.a] = e.at;
            break;
        case Mark::FrameSent:
            if (e.stream == capture) sent[std::uint16_t(e.b)] = {e.a, e.at};
            break;
        case Mark::PacketArrived:
            // try_emplace keeps the first arrival of a sequence number, whereas sent uses
            // assignment, so a later send with the same number replaces the earlier one.
            arrived.try_emplace(std::uint16_t(e.b), e.at);
            break;
        case Mark::PacketPlayed:
            // A played packet is paired with the next FrameQueued on B's playback stream. mixing
            // is cleared after that event whether or not the pair was made.
            mixing = {std::uint16_t(e.a), e.at};
            break;
        case Mark::FrameQueued:
            if (e.stream != playback) break;
            // first_sample is the ring position at which this frame starts. It is used to find the
            // playback callback that took it.
            if (mixing && e.b > 0) queued.push_back({mixing->first, mixing->second, e.at, queued_total});
            mixing.reset();
            queued_total += e.a;
            break;
        case Mark::PlaybackCallback:
            if (e.stream == playback) played_out.add(e.a, e.at);
            break;
        case Mark::PassEnd:
            break;
        }
    }

    for (const Queued& q : queued) {
        const auto s = sent.find(q.seq);
        const auto a = arrived.find(q.seq);
        // Frames that lack any piece of their path are skipped, so the stage counts can be lower
        // than the number of frames played.
        if (s == sent.end() || a == arrived.end()) continue;
        const std::uint64_t timestamp = s->second.first;
        const auto c = complete.find(timestamp);
        // The timestamp is used as the capture sample position of the frame's first sample.
        const auto callback = callbacks.at(timestamp);
        const auto read = reads.at(timestamp);
        const auto out = played_out.at(q.first_sample);
        if (c == complete.end() || !callback || !read || !out) continue;
        const double stage[kStageCount] = {
            ms_between(*callback, *read),
            ms_between(*read, c->second),
            ms_between(c->second, s->second.second),
            ms_between(s->second.second, a->second),
            ms_between(a->second, q.played),
            ms_between(q.played, q.queued),
            ms_between(q.queued, *out),
        };
        for (std::size_t i = 0; i < kStageCount; ++i) times.ms[i].push_back(stage[i]);
        // Media time for the frame: timestamp 960 is 960 / 48 = 20 ms.
        const double media_ms = double(timestamp) * kMsPerSample;
        // Lateness is the wall time since A's first capture callback minus the frame's media time.
        const Instant origin = callbacks.steps.front().second;
        times.callback_lateness_ms.push_back(ms_between(origin, *callback) - media_ms);
        times.arrival_lateness_ms.push_back(ms_between(origin, a->second) - media_ms);
    }
    // Each series is shifted so that its minimum is zero, giving lateness relative to the best
    // case. For example, 3, 5 and 4 become 0, 2 and 1.
    for (auto* lateness : {&times.callback_lateness_ms, &times.arrival_lateness_ms}) {
        if (lateness->empty()) continue;
        const double best = *std::min_element(lateness->begin(), lateness->end());
        for (double& late : *lateness) late -= best;
    }
    return times;
}

}  // namespace zarvi::bench
