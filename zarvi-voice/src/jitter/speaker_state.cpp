/*
 * Keeps the remote speakers and their playout. file_packet finds or makes a speaker's entry,
 * updates its delay estimator, and files the packet into the jitter buffer using a target derived
 * from that estimate. next_frame asks the same buffer what to play, and publish_counters turns
 * each speaker's counters into additions to the shared statistics. SpeakerTable holds live
 * speakers at the front of one vector and free entries behind them, so entries and their decoders
 * get reused.
 */
#include "jitter/speaker_state.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "zarvi/base/fatal.hpp"

namespace zarvi::voice {
namespace {

using std::chrono::steady_clock;

// Ages are truncated to whole seconds before the comparison, so a speaker last heard 29.9 s before
// a pass stays.
constexpr std::chrono::seconds kSilentSpeakerAge{30};

// Adds only the growth since the last publication: a counter at 10 with 7 published adds 3 and
// records 10.
void publish(std::uint64_t value, std::uint64_t& published, std::atomic<std::uint64_t>& total) {
    if (value == published) return;
    total.fetch_add(value - published, std::memory_order_relaxed);
    published = value;
}

}  // namespace

// With all 64 entries reserved, emplace_back in add never reallocates, so pointers from find and
// add are not moved by growth.
SpeakerTable::SpeakerTable() { entries_.reserve(kMaxSpeakers); }

SpeakerTable new_speaker_table() { return SpeakerTable(); }

SpeakerState* SpeakerTable::find(std::uint32_t source) {
    return const_cast<SpeakerState*>(std::as_const(*this).find(source));
}

const SpeakerState* SpeakerTable::find(std::uint32_t source) const {
    // A plain scan: there are never more than 64, and it needs no memory.
    for (std::size_t i = 0; i < active_; ++i) {
        if (entries_[i].source == source) return &entries_[i].state;
    }
    return nullptr;
}

SpeakerState& SpeakerTable::at(std::uint32_t source) {
    SpeakerState* speaker = find(source);
    if (speaker == nullptr) base::fatal("no speaker of source " + std::to_string(source));
    return *speaker;
}

SpeakerEntry* SpeakerTable::longest_silent() {
    // Among speakers heard in the same pass, the one with fewer packets goes.
    auto silence = [](const SpeakerEntry& e) { return std::pair(e.state.last_heard, e.state.counters.received); };
    // Only add calls this, and only on a full table, so the range is never empty and the
    // dereference is valid.
    return &*std::ranges::min_element(begin(), end(), {}, silence);
}

SpeakerState* SpeakerTable::add(std::uint32_t source, std::uint16_t jitter_min_frames,
                                std::uint16_t jitter_max_frames) {
    SpeakerEntry* entry = nullptr;
    const bool full = active_ == kMaxSpeakers;
    // The evicted speaker's entry is overwritten in place, so active_ stays at 64.
    if (full) {
        entry = longest_silent();
    } else if (active_ < entries_.size()) {
        entry = &entries_[active_];
    } else {
        auto decoder = OpusDecoderHandle::create();
        if (!decoder) return nullptr;
        entry = &entries_.emplace_back();
        entry->state.decoder = std::move(*decoder);
    }
    // A failed reset returns before active_ grows, so an entry just appended stays free, and the
    // next add takes it through the branch above.
    if (!entry->state.decoder.reset()) return nullptr;
    if (!full) ++active_;
    SpeakerState& speaker = entry->state;
    speaker.buffer.reset();
    speaker.estimator = DelayEstimator{};
    speaker.jitter_min_frames = jitter_min_frames;
    speaker.jitter_max_frames = jitter_max_frames;
    speaker.counters = {};
    speaker.published = {};
    entry->source = source;
    return &speaker;
}

void SpeakerTable::remove_silent(steady_clock::time_point pass_time, std::chrono::seconds age) {
    for (std::size_t i = 0; i < active_;) {
        // The entry swapped in from the end is checked at the same i, since i does not advance.
        if (std::chrono::duration_cast<std::chrono::seconds>(pass_time - entries_[i].state.last_heard) >= age) {
            // The freed entry moves behind the speakers, with its decoder.
            std::swap(entries_[i], entries_[--active_]);
        } else {
            ++i;
        }
    }
}

std::uint16_t jitter_target(const SpeakerState& speaker) {
    const std::uint16_t k = speaker.estimator.histogram_frames();
    const std::uint16_t lo = std::max<std::uint16_t>(speaker.jitter_min_frames, 1);
    const std::uint16_t hi = std::max(speaker.jitter_max_frames, lo);
    // With bounds 2 and 4, an estimate of 0 frames gives 2, an estimate of 3 gives 3, and 7 is
    // capped at 4.
    return k < speaker.jitter_min_frames ? lo : std::min(k, hi);
}

void file_packet(SpeakerTable& speakers, const ReceivedAudio& packet, steady_clock::time_point pass_time,
                 std::uint16_t jitter_min_frames, std::uint16_t jitter_max_frames) {
    SpeakerState* found = speakers.find(packet.source);
    if (found == nullptr) found = speakers.add(packet.source, jitter_min_frames, jitter_max_frames);
    // The next packet from this source tries again.
    if (found == nullptr) return;
    SpeakerState& speaker = *found;
    speaker.last_heard = pass_time;
    // The estimator sees this packet before the target is read, so the packet helps set the target
    // it is filed with.
    speaker.estimator.update(packet.arrival, packet.timestamp);
    speaker.buffer.insert(packet.seq, packet.end, packet.payload, packet.arrival, jitter_target(speaker),
                          speaker.counters);
}

void remove_silent_speakers(SpeakerTable& speakers, steady_clock::time_point pass_time) {
    speakers.remove_silent(pass_time, kSilentSpeakerAge);
}

FrameChoice next_frame(SpeakerState& speaker, steady_clock::time_point now) {
    return speaker.buffer.next_frame(now, jitter_target(speaker), speaker.counters);
}

void publish_counters(SpeakerState& speaker, EngineStats& stats) {
    const ReceiveCounters& c = speaker.counters;
    ReceiveCounters& p = speaker.published;
    publish(c.received, p.received, stats.packets_received);
    publish(c.late, p.late, stats.packets_late);
    publish(c.concealed, p.concealed, stats.frames_concealed);
    publish(c.fec, p.fec, stats.frames_fec);
    publish(c.underruns, p.underruns, stats.buffer_underruns);
    publish(c.dropped, p.dropped, stats.packets_dropped);
}

}  // namespace zarvi::voice
