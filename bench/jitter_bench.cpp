// Our jitter buffer and delay estimator against speexdsp's jitter buffer,
// both fed the same simulated packets and asked for one frame every 20 ms,
// over a set of network paths; then the allocations and time of our receive
// path in the steady state and under a flood of new sources.
#include <malloc.h>
#include <speex/speex_jitter.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <set>
#include <vector>

#include "codec/opus_encoder.hpp"
#include "counting_allocator.hpp"
#include "desktop/process_sample.hpp"
#include "engine/playback_path.hpp"
#include "sim/network_simulator.hpp"
#include "sim/playout.hpp"
#include "jitter/speaker_state.hpp"

namespace {

using namespace zarvi::voice;
using namespace zarvi::voice::sim;

// Each table row sums these runs, and print_row divides by their count.
constexpr std::uint64_t kSeeds[] = {1, 2, 3, 4, 5};
// Playout goes on one second past the last send, so late packets can still be played or counted as
// late.
constexpr Clock::duration kTail = std::chrono::seconds(1);

// speexdsp's buffer knows nothing of talk spurts: it gets the audio packets
// only, and a frame it cannot give counts as concealed when the sender did
// send audio for that moment.
std::vector<PlayedFrame> run_speex_playout(const Traffic& traffic) {
    ::JitterBuffer* jb = jitter_buffer_init(int(sim::kFrameSamples));
    // Timestamps the sender sent as audio. A missing frame can then be told apart as a real gap or
    // as a pause between spurts.
    const std::set<std::uint32_t> audio(traffic.audio_timestamps.begin(), traffic.audio_timestamps.end());
    std::vector<PlayedFrame> log;
    // Scratch space that each get writes into; out.len is set back to its full size before every
    // get.
    std::vector<char> data(2048);
    std::size_t next = 0;
    Clock::time_point next_mix = kOrigin + kMixPhase;
    // The next cursor only moves forward, so deliveries must be in arrival order for each pass to
    // pick up exactly the packets that have arrived by then.
    for (Clock::time_point pass = kOrigin; pass <= traffic.last_sent + kTail; pass += kPassPeriod) {
        for (; next < traffic.deliveries.size() && traffic.deliveries[next].packet.arrival <= pass; ++next) {
            const ReceivedAudio& p = traffic.deliveries[next].packet;
            // End-of-spurt markers are kept from speexdsp, which has no use for them.
            if (p.end) continue;
            // The const_cast only adapts the payload pointer to speexdsp's non-const char field.
            JitterBufferPacket packet{.data = reinterpret_cast<char*>(const_cast<std::uint8_t*>(p.payload.data())),
                                      .len = spx_uint32_t(p.payload.size()),
                                      .timestamp = p.timestamp,
                                      .span = sim::kFrameSamples,
                                      .sequence = p.seq,
                                      .user_data = 0};
            jitter_buffer_put(jb, &packet);
        }
        // Mix instants step by kFrame from kMixPhase. When one pass covers more than one instant,
        // it plays several frames to catch up.
        for (; next_mix <= pass; next_mix += kFrame) {
            // Read before get, so it names the moment this frame is meant to cover.
            const auto pointer = std::uint32_t(jitter_buffer_get_pointer_timestamp(jb));
            JitterBufferPacket out{.data = data.data(), .len = spx_uint32_t(data.size())};
            spx_int32_t offset = 0;
            PlayedFrame played{.at = pass};
            if (jitter_buffer_get(jb, &out, spx_int32_t(sim::kFrameSamples), &offset) == JITTER_BUFFER_OK) {
                played.kind = FrameKind::Decode;
                played.frame = frame_of(std::span(reinterpret_cast<const std::uint8_t*>(out.data), out.len));
            } else if (auto it = audio.lower_bound(pointer); it != audio.end() && *it - pointer < sim::kFrameSamples) {
                played.kind = FrameKind::Conceal;
            }
            // One tick for each requested frame, whether or not a packet came out.
            jitter_buffer_tick(jb);
            log.push_back(played);
        }
    }
    jitter_buffer_destroy(jb);
    return log;
}

// Per-run counts and per-run means are summed alike. print_row divides both by the run count, so
// buffering_ms and delay_ms end up as the mean of the run means.
struct Totals {
    double sent = 0, network_lost = 0, late_lost = 0, concealed = 0, fec = 0, buffering_ms = 0, delay_ms = 0;
    void add(const Summary& s) {
        sent += double(s.sent);
        network_lost += double(s.network_lost);
        late_lost += double(s.late_lost);
        concealed += double(s.concealed);
        fec += double(s.fec);
        buffering_ms += s.mean_buffering_ms;
        delay_ms += s.mean_delay_ms;
    }
};

// Losses are percentages of all frames sent across the runs, while concealed and FEC are averages
// per run; speexdsp's FEC column prints as a dash.
void print_row(const char* name, const char* buffer, const Totals& t, bool with_fec) {
    const double runs = double(std::size(kSeeds));
    char fec[16] = "-";
    if (with_fec) std::snprintf(fec, sizeof fec, "%.0f", t.fec / runs);
    std::printf("%-16s %-9s %9.1f %9.1f %8.2f%% %8.2f%% %9.0f %6s\n", name, buffer, t.buffering_ms / runs,
                t.delay_ms / runs, 100 * t.network_lost / t.sent, 100 * t.late_lost / t.sent, t.concealed / runs, fec);
}

// Our receive side as the engine runs it, counting allocations and time once
// the speaker exists and its slots have held a payload each.
void measure_our_receive_path() {
    // A 120 s path with 30 ms base delay, 10 ms jitter, 2% loss and 1% duplicates, simulated with
    // seed 7.
    Conditions c{
        .name = "steady state", .seconds = 120, .base_delay_ms = 30, .jitter_ms = 10, .loss = 0.02, .duplicate = 0.01};
    const Traffic traffic = simulate_traffic(c, 7);
    SpeakerTable speakers = new_speaker_table();
    EngineStats stats;
    // The first 10 s are left out so the speaker exists and its slots have grown. The printout
    // takes those 10 s off the duration.
    const Clock::time_point warm = kOrigin + std::chrono::seconds(10);
    std::uint64_t allocations = 0;
    std::uint64_t frames = 0;
    std::uint64_t passes = 0;
    std::chrono::nanoseconds busy{0};
    std::size_t next = 0;
    Clock::time_point next_mix = kOrigin + kMixPhase;
    for (Clock::time_point pass = kOrigin; pass <= traffic.last_sent; pass += kPassPeriod) {
        const bool counting = pass >= warm;
        // Allocations and time are taken around the whole pass, so filing, removal, frame
        // production and counter publishing all count.
        const auto before = zarvi::bench::allocation_count();
        const auto start = std::chrono::steady_clock::now();
        for (; next < traffic.deliveries.size() && traffic.deliveries[next].packet.arrival <= pass; ++next) {
            file_packet(speakers, traffic.deliveries[next].packet, pass, 1, 4);
        }
        remove_silent_speakers(speakers, pass);
        for (; next_mix <= pass; next_mix += kFrame) {
            for (auto& [source, speaker] : speakers) {
                (void)next_frame(speaker, pass);
                publish_counters(speaker, stats);
            }
            // frames counts mix instants, not frames per speaker.
            if (counting) ++frames;
        }
        if (counting) {
            busy += std::chrono::steady_clock::now() - start;
            allocations += zarvi::bench::allocation_count() - before;
            ++passes;
        }
    }
    std::printf("\nour receive path, steady state (%s, %.0f s): %llu allocations over %llu frames; %.0f ns per pass\n",
                c.name.c_str(), c.seconds - 10, static_cast<unsigned long long>(allocations),
                static_cast<unsigned long long>(frames), double(busy.count()) / double(passes));
}

// One 20 ms Opus packet of a tone, as a sender makes it.
std::vector<std::uint8_t> tone_packet() {
    constexpr float kToneHz = 440.0f;
    constexpr float kToneLevel = 0.3f;
    constexpr std::uint32_t kBitrate = 48'000;
    constexpr std::size_t kMaxPacketBytes = 1500;
    // If creating the encoder fails, the packet is empty, and the flood then files empty payloads.
    auto encoder = OpusEncoderHandle::create({.bitrate = kBitrate});
    if (!encoder) return {};
    std::array<float, zarvi::voice::kFrameSamples> frame{};
    for (std::size_t i = 0; i < frame.size(); ++i)
        frame[i] = kToneLevel *
                   std::sin(2.0f * std::numbers::pi_v<float> * kToneHz * float(i) / float(zarvi::voice::kEngineRate));
    std::vector<std::uint8_t> packet(kMaxPacketBytes);
    const auto size = encoder->encode(frame, packet);
    // A failed encode leaves an empty packet; otherwise the buffer is cut to the encoded length.
    packet.resize(size ? *size : 0);
    return packet;
}

// A relay that sends one packet from each of 480 new sources a second for
// 24 s, beside one speaker talking all along, through the voice worker's
// receive, decoding and mixing: what the speakers hold on the heap, what
// the process holds resident, and the time the work takes, as a share of
// one core.
void measure_flood_of_new_sources() {
    constexpr int kNewSourcesPerSecond = 480;
    constexpr int kSeconds = 24;
    const std::vector<std::uint8_t> payload = tone_packet();
    SpeakerTable speakers = new_speaker_table();
    EngineStats stats;
    std::array<float, zarvi::voice::kFrameSamples> decoded{};
    std::array<float, zarvi::voice::kFrameSamples> mix{};
    const std::size_t heap_before = mallinfo2().uordblks;
    const auto process_before = zarvi::bench::sample_process(getpid());
    std::size_t most_speakers = 0;
    std::chrono::nanoseconds busy{0};
    std::uint32_t next_source = 1000;
    std::uint16_t talker_seq = 0;
    const Clock::time_point end = kOrigin + std::chrono::seconds(kSeconds);
    // Integer division gives 2083 µs between new sources.
    const auto source_period = std::chrono::microseconds(1'000'000 / kNewSourcesPerSecond);
    Clock::time_point next_new_source = kOrigin;
    Clock::time_point next_talker_packet = kOrigin;
    Clock::time_point next_mix = kOrigin + kMixPhase;
    for (Clock::time_point pass = kOrigin; pass < end; pass += kPassPeriod) {
        const auto start = std::chrono::steady_clock::now();
        // Like the mix loop, this catches up on every new source and talker packet due by this
        // pass. Each new source sends only one packet, with sequence 0 and timestamp 0.
        for (; next_new_source <= pass; next_new_source += source_period) {
            const ReceivedAudio packet{
                .payload = payload, .arrival = pass, .source = next_source++, .timestamp = 0, .end = false, .seq = 0};
            file_packet(speakers, packet, pass, 1, 4);
        }
        // The talker's packets are one frame period apart; each step raises the sequence by one
        // and the timestamp by one frame of samples.
        for (; next_talker_packet <= pass; next_talker_packet += kFrame, ++talker_seq) {
            const ReceivedAudio packet{.payload = payload,
                                       .arrival = pass,
                                       .source = 1,
                                       .timestamp = std::uint32_t(talker_seq) * sim::kFrameSamples,
                                       .end = false,
                                       .seq = talker_seq};
            file_packet(speakers, packet, pass, 1, 4);
        }
        // Removing silent speakers on every pass is what lets one-packet sources go away. Without
        // it the table would only grow.
        remove_silent_speakers(speakers, pass);
        for (; next_mix <= pass; next_mix += kFrame) {
            mix.fill(0.0f);
            for (auto& [source, speaker] : speakers) {
                // Only a frame the speaker actually produced is added to the mix.
                if (speaker_frame(speaker, pass, decoded))
                    for (std::size_t i = 0; i < zarvi::voice::kFrameSamples; ++i) mix[i] += decoded[i];
                publish_counters(speaker, stats);
            }
        }
        busy += std::chrono::steady_clock::now() - start;
        // The peak is sampled after removal and mixing, so it counts the speakers still held at
        // the end of each pass.
        most_speakers = std::max(most_speakers, speakers.size());
    }
    const double heap_mb = double(mallinfo2().uordblks - heap_before) / (1024.0 * 1024.0);
    const auto process_after = zarvi::bench::sample_process(getpid());
    const double resident_mb = process_after ? process_after->resident_mb : 0.0;
    // Growth is reported only when both process samples succeeded; otherwise 0 is printed.
    const double resident_growth_mb = process_before && process_after ? resident_mb - process_before->resident_mb : 0.0;
    std::printf("\nflood of new sources (%d a second for %d s, %d in all, beside one talking speaker),\n",
                kNewSourcesPerSecond, kSeconds, kNewSourcesPerSecond * kSeconds);
    std::printf("received, decoded and mixed as the voice worker does (%zu-byte Opus packets):\n", payload.size());
    std::printf("%-14s %-14s %-12s %-12s %-16s %s\n", "most speakers", "decoders made", "heap held MB", "resident MB",
                "resident grew MB", "CPU % of core");
    std::printf("%-14zu %-14zu %-12.1f %-12.1f %-16.1f %.2f\n", most_speakers, speakers.decoders_made(), heap_mb,
                resident_mb, resident_growth_mb,
                100.0 * double(busy.count()) / double(std::chrono::nanoseconds(end - kOrigin).count()));
}

}  // namespace

int main() {
    std::printf("One speaker talking in spurts (~1.5 s talk, ~0.8 s pause), 20 ms packets, %zu runs of 60 s each.\n",
                std::size(kSeeds));
    std::printf("buffering: first arrival to play; delay: send to play; late loss: arrived but never played;\n");
    std::printf(
        "concealed and FEC: frames per run (speexdsp has no FEC; its conceals count only where audio was sent)\n\n");
    std::printf("%-16s %-9s %9s %9s %9s %9s %9s %6s\n", "path", "buffer", "buf ms", "delay ms", "net loss", "late loss",
                "concealed", "FEC");
    for (const Conditions& c : standard_conditions()) {
        Totals ours;
        Totals speex;
        for (std::uint64_t seed : kSeeds) {
            const Traffic traffic = simulate_traffic(c, seed);
            // Both playouts get the same traffic for each seed, so the two rows differ only in the
            // buffer used.
            ours.add(summarize(traffic, run_our_playout(traffic, kTail).log));
            speex.add(summarize(traffic, run_speex_playout(traffic)));
        }
        print_row(c.name.c_str(), "ours", ours, true);
        print_row("", "speexdsp", speex, false);
    }
    measure_our_receive_path();
    measure_flood_of_new_sources();
    return 0;
}
