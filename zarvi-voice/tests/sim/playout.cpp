/*
 * Replays simulated traffic through the engine's speaker table and scores what it played.
 * run_our_playout walks time in 2 ms passes. Each pass files every packet that has arrived,
 * removes silent speakers, and records how far each playing buffer is above its jitter target. It
 * then mixes one frame per speaker for each 20 ms playback tick due, logging the frame's kind and
 * number. summarize matches that log against the traffic's per-frame records.
 */
#include "sim/playout.hpp"

#include <algorithm>

#include "jitter/speaker_state.hpp"

namespace zarvi::voice::sim {
namespace {

// The jitter target is kept between 1 and 4 frames.
constexpr std::uint16_t kJitterMinFrames = 1;
constexpr std::uint16_t kJitterMaxFrames = 4;

double ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace

OurPlayout run_our_playout(const Traffic& traffic, Clock::duration tail) {
    OurPlayout out;
    SpeakerTable speakers = new_speaker_table();
    EngineStats stats;
    std::size_t next = 0;
    Clock::time_point next_mix = kOrigin + kMixPhase;
    const Clock::time_point end = traffic.last_sent + tail;
    for (Clock::time_point pass = kOrigin; pass <= end; pass += kPassPeriod) {
        // Deliveries are in arrival order, so one index walks them once. Each is filed at the
        // first pass at or after its arrival, up to 2 ms late.
        for (; next < traffic.deliveries.size() && traffic.deliveries[next].packet.arrival <= pass; ++next) {
            file_packet(speakers, traffic.deliveries[next].packet, pass, kJitterMinFrames, kJitterMaxFrames);
        }
        remove_silent_speakers(speakers, pass);
        for (auto& [source, speaker] : speakers) {
            if (speaker.buffer.playing) {
                out.most_beyond_target =
                    std::max(out.most_beyond_target, int(speaker.buffer.buffered_count()) - jitter_target(speaker));
            }
        }
        // Mix ticks fall at 7, 27, 47 ms and so on. Each is served at the next even pass, 8, 28,
        // 48 ms, and logged with that pass time.
        for (; next_mix <= pass; next_mix += kFrame) {
            for (auto& [source, speaker] : speakers) {
                const FrameChoice choice = next_frame(speaker, pass);
                publish_counters(speaker, stats);
                PlayedFrame played{.at = pass, .kind = choice.kind};
                if (choice.kind == FrameKind::Decode) played.frame = frame_of(choice.payload);
                // Error correction comes from the successor's payload, so the frame rebuilt is the
                // one before it.
                if (choice.kind == FrameKind::Fec) played.frame = frame_of(choice.payload) - 1;
                out.log.push_back(played);
            }
        }
    }
    out.published = {.received = stats.packets_received,
                     .late = stats.packets_late,
                     .concealed = stats.frames_concealed,
                     .fec = stats.frames_fec,
                     .underruns = stats.buffer_underruns,
                     .dropped = stats.packets_dropped};
    // True only if the table is empty after the tail.
    out.speaker_removed = speakers.empty();
    return out;
}

Summary summarize(const Traffic& traffic, const std::vector<PlayedFrame>& log) {
    Summary s;
    const std::size_t frames = traffic.audio_sent.size();
    s.sent = frames;
    // The max value marks frames that never arrived; duplicates keep the earliest copy.
    std::vector<Clock::time_point> first_arrival(frames, Clock::time_point::max());
    for (const Delivery& d : traffic.deliveries) {
        if (!d.packet.end) first_arrival[d.frame] = std::min(first_arrival[d.frame], d.packet.arrival);
    }
    std::vector<bool> decoded(frames, false);
    std::int64_t last_decoded = -1;
    double buffering = 0;
    double delay = 0;
    for (const PlayedFrame& p : log) {
        switch (p.kind) {
        case FrameKind::Nothing:
            break;
        case FrameKind::Conceal:
            ++s.concealed;
            break;
        case FrameKind::Fec:
            ++s.fec;
            break;
        case FrameKind::Decode:
            // Frame numbers beyond those sent are ignored.
            if (p.frame >= frames) break;
            if (decoded[p.frame]) ++s.decoded_twice;
            // Any decode not above the highest so far counts, repeats included.
            if (std::int64_t(p.frame) <= last_decoded) ++s.out_of_order;
            last_decoded = std::max(last_decoded, std::int64_t(p.frame));
            // Buffering and delay add up only the first decode of each frame.
            if (!decoded[p.frame]) {
                decoded[p.frame] = true;
                ++s.decoded;
                buffering += ms_between(first_arrival[p.frame], p.at);
                delay += ms_between(traffic.audio_sent[p.frame], p.at);
            }
            break;
        }
    }
    // An undelivered frame is a network loss. One that arrived but was never decoded is late-lost,
    // even if FEC rebuilt it.
    for (std::size_t f = 0; f < frames; ++f) {
        if (!traffic.audio_delivered[f]) {
            ++s.network_lost;
        } else if (!decoded[f]) {
            ++s.late_lost;
        }
    }
    // With no decodes, both means stay 0.
    if (s.decoded > 0) {
        s.mean_buffering_ms = buffering / double(s.decoded);
        s.mean_delay_ms = delay / double(s.decoded);
    }
    return s;
}

}  // namespace zarvi::voice::sim
