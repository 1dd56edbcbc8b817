#include "zarvi/voice/speaker_state.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "zarvi/base/random.hpp"

namespace zarvi::voice {
namespace {

using std::chrono::steady_clock;

constexpr std::chrono::seconds kSilentSpeakerAge{30};
constexpr std::size_t kInitialBuckets = 16;

void publish(std::uint64_t value, std::uint64_t& published, std::atomic<std::uint64_t>& total) {
    if (value == published) return;
    total.fetch_add(value - published, std::memory_order_relaxed);
    published = value;
}

}  // namespace

std::size_t SourceHash::operator()(std::uint32_t source) const {
    // The final mix of splitmix64.
    std::uint64_t z = key ^ source;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return std::size_t(z ^ (z >> 31));
}

SpeakerTable new_speaker_table() {
    std::array<std::uint8_t, sizeof(std::uint64_t)> bytes;
    base::fill_random(bytes);
    SourceHash hash;
    std::memcpy(&hash.key, bytes.data(), bytes.size());
    return SpeakerTable(kInitialBuckets, hash);
}

std::uint16_t jitter_target(const SpeakerState& speaker) {
    const std::uint16_t k = speaker.estimator.histogram_frames();
    const std::uint16_t lo = std::max<std::uint16_t>(speaker.jitter_min_frames, 1);
    const std::uint16_t hi = std::max(speaker.jitter_max_frames, lo);
    return k < speaker.jitter_min_frames ? lo : std::min(k, hi);
}

void file_packet(SpeakerTable& speakers, const ReceivedAudio& packet, steady_clock::time_point pass_time,
                 std::uint16_t jitter_min_frames, std::uint16_t jitter_max_frames) {
    auto it = speakers.find(packet.source);
    if (it == speakers.end()) {
        auto decoder = OpusDecoderHandle::create();
        // The next packet from this source tries again.
        if (!decoder) return;
        it = speakers.try_emplace(packet.source).first;
        it->second.jitter_min_frames = jitter_min_frames;
        it->second.jitter_max_frames = jitter_max_frames;
        it->second.decoder = std::move(*decoder);
    }
    SpeakerState& speaker = it->second;
    speaker.last_heard = pass_time;
    speaker.estimator.update(packet.arrival, packet.timestamp);
    speaker.buffer.insert(packet.seq, packet.end, packet.payload, packet.arrival, jitter_target(speaker),
                          speaker.counters);
}

void remove_silent_speakers(SpeakerTable& speakers, steady_clock::time_point pass_time) {
    std::erase_if(speakers, [&](const auto& entry) {
        return std::chrono::duration_cast<std::chrono::seconds>(pass_time - entry.second.last_heard) >=
               kSilentSpeakerAge;
    });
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
