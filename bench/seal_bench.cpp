// Sealing and opening one 100-byte audio datagram, with the allocations made
// per operation once the buffers have grown.
#include <benchmark/benchmark.h>

#include <vector>

#include "counting_allocator.hpp"
#include "zarvi/proto/seal.hpp"
#include "net/open_packet.hpp"

namespace {

using namespace zarvi;

constexpr std::size_t kDatagramSize = 100;
// The Opus length is chosen so the 21-byte audio header, the payload and the tag add up to exactly
// kDatagramSize.
constexpr std::size_t kOpusBytes = kDatagramSize - 21 - proto::kTagSize;  // audio header and tag
constexpr std::uint32_t kSession = 4242;

// A fixed non-zero byte pattern, (i * 13) mod 256, so every run seals with the same secret.
proto::SessionSecret secret() {
    proto::SessionSecret s;
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = std::uint8_t(i * 13);
    return s;
}

// kAvgIterations divides the allocation total by the iteration count, giving a per-seal figure.
void report_allocations(benchmark::State& state, std::uint64_t before) {
    state.counters["allocs_per_op"] =
        benchmark::Counter(double(bench::allocation_count() - before), benchmark::Counter::kAvgIterations);
}

void BM_SealAudioPacket(benchmark::State& state) {
    const auto key = proto::derive_voice_key(secret(), proto::KeyDirection::ClientToServer);
    std::vector<std::uint8_t> opus(kOpusBytes, 0x5A);
    std::vector<std::uint8_t> out;
    out.reserve(proto::kMaxDatagramSize);
    std::uint64_t counter = 0;
    std::uint16_t seq = 0;
    // One seal before the snapshot, so its one-time allocations stay out of the count. counter
    // keeps rising, so every seal gets a new counter value.
    proto::seal_packet(kSession, counter++, proto::AudioBody{.payload = opus}, key, out);  // warm the contexts
    const auto before = bench::allocation_count();
    for (auto _ : state) {
        // seq wraps at 65535 on long runs.
        proto::seal_packet(kSession, counter++, proto::AudioBody{.seq = seq++, .timestamp = 960, .payload = opus}, key,
                           out);
        benchmark::DoNotOptimize(out.data());
    }
    report_allocations(state, before);
    // The size of the last sealed datagram.
    state.counters["datagram_bytes"] = double(out.size());
}

void BM_OpenAudioPacket(benchmark::State& state) {
    const auto relay_key = proto::derive_voice_key(secret(), proto::KeyDirection::ServerToClient);
    // Four bytes shorter, so the relayed datagram with its source is the same length as the sealed
    // one.
    std::vector<std::uint8_t> opus(kOpusBytes - 4, 0x5A);  // relayed audio carries the 4-byte source
    zarvi::voice::VoiceLink link;
    link.session_id = kSession;
    link.receive_key = relay_key;

    // Pre-seal a batch with rising counters so each open passes the replay window.
    constexpr std::size_t kBatch = 4096;
    std::vector<std::vector<std::uint8_t>> sealed(kBatch);
    std::vector<std::uint8_t> buffer(proto::kMaxDatagramSize);
    std::uint64_t counter = 0;
    // counter keeps rising across refills, so a refilled batch still carries counters newer than
    // any already opened.
    auto refill = [&] {
        for (auto& datagram : sealed) {
            proto::seal_packet(kSession, counter++, proto::RelayedAudioBody{.source = 7, .audio = {.payload = opus}},
                               relay_key, datagram);
        }
    };
    refill();
    std::size_t next = 0;
    std::uint64_t allocations = 0;
    for (auto _ : state) {
        // Refilling is paused out of the timing, but the allocation count only brackets
        // open_packet, so the refill's sealing is never counted.
        if (next == kBatch) {
            state.PauseTiming();
            refill();
            next = 0;
            state.ResumeTiming();
        }
        const auto& datagram = sealed[next++];
        // open_packet reads from a fixed buffer with an explicit length, as after a socket read.
        std::copy(datagram.begin(), datagram.end(), buffer.begin());  // as a socket read would
        const auto before = bench::allocation_count();
        // Only this call falls between the two allocation snapshots.
        auto body = zarvi::voice::open_packet(link, buffer, datagram.size());
        allocations += bench::allocation_count() - before;
        if (!body) state.SkipWithError("a fresh datagram was refused");
        benchmark::DoNotOptimize(body);
    }
    state.counters["allocs_per_op"] = benchmark::Counter(double(allocations), benchmark::Counter::kAvgIterations);
    state.counters["datagram_bytes"] = double(sealed[0].size());
}

// Five repetitions, reporting only their aggregates.
BENCHMARK(BM_SealAudioPacket)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_OpenAudioPacket)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
