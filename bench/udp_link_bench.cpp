// The voice link's two hot paths: sealing and sending one audio datagram on
// loopback, and opening and queueing one relayed datagram, with the
// allocations each makes per packet.
#include <benchmark/benchmark.h>

#include "counting_allocator.hpp"
#include "net/link_threads.hpp"
#include "support/scripted_relay.hpp"
#include "zarvi/proto/seal.hpp"
#include "zarvi/voice/udp_transport.hpp"

namespace {

using namespace zarvi;

constexpr std::uint32_t kSession = 99;
// The 20 ms frame is the length that gives the 960-sample timestamp step at 48 kHz.
constexpr std::size_t kOpusBytes = 80;  // a 20 ms frame at about 32 kbit/s

proto::SessionSecret secret() {
    proto::SessionSecret s;
    s.fill(0x33);
    return s;
}

void BM_SendAudioPacket(benchmark::State& state) {
    // The relay answers each Ping with a Pong echoing its time_us and ignores everything else. It
    // runs on IPv4 and records nothing.
    voice::testing::ScriptedRelay relay(
        secret(),
        [](voice::testing::ScriptedRelay& r, const voice::testing::ScriptedRelay::Datagram& d) {
            if (d.packet.kind() == proto::PacketKind::Ping)
                r.send(r.seal(kSession, proto::PongBody{std::get<proto::PingBody>(d.packet.body).time_us}));
        },
        voice::testing::ScriptedRelay::Family::Ipv4, voice::testing::ScriptedRelay::Record::Nothing);
    // If the link cannot be opened, the benchmark is skipped with the error text.
    auto transport = voice::open_voice_link(relay.address(), kSession, secret());
    if (!transport) {
        state.SkipWithError(transport.error().to_string().c_str());
        return;
    }
    const std::vector<std::uint8_t> opus(kOpusBytes, 0x42);
    std::uint16_t seq = 0;
    (void)(*transport)->send_packet({.payload = opus, .seq = seq++});
    const auto before = bench::allocation_count();
    for (auto _ : state) {
        // The timestamp advances 960 samples per packet, and seq is incremented after each
        // successful send. A failed send stops the loop.
        if (!(*transport)->send_packet({.payload = opus, .timestamp = seq * 960u, .seq = seq})) {
            state.SkipWithError("send failed");
            break;
        }
        ++seq;
    }
    // The total allocations divided by iterations.
    state.counters["allocs_per_packet"] =
        benchmark::Counter(double(bench::allocation_count() - before), benchmark::Counter::kAvgIterations);
}

void BM_ReceiveRelayedPacket(benchmark::State& state) {
    const auto relay_key = proto::derive_voice_key(secret(), proto::KeyDirection::ServerToClient);
    voice::VoiceLink link;
    link.session_id = kSession;
    link.receive_key = relay_key;
    // handle_datagram gets sender, so opened audio is queued for receiver.
    auto [sender, receiver] = base::make_channel<voice::ReceivedAudio>();

    constexpr std::size_t kBatch = 4096;
    const std::vector<std::uint8_t> opus(kOpusBytes, 0x42);
    std::vector<std::vector<std::uint8_t>> sealed(kBatch);
    std::uint64_t counter = 0;
    // counter keeps rising across refills, so refreshed datagrams keep passing the replay check.
    auto refill = [&] {
        for (auto& d : sealed)
            proto::seal_packet(kSession, counter++, proto::RelayedAudioBody{.source = 7, .audio = {.payload = opus}},
                               relay_key, d);
    };
    refill();
    std::vector<std::uint8_t> buffer(proto::kMaxDatagramSize);
    std::size_t next = 0;
    std::uint64_t allocations = 0;
    for (auto _ : state) {
        if (next == kBatch) {
            state.PauseTiming();
            refill();
            // The queue is drained while timing is paused, so it does not grow across batches.
            while (receiver.try_recv()) {
            }
            next = 0;
            state.ResumeTiming();
        }
        const auto& d = sealed[next++];
        std::copy(d.begin(), d.end(), buffer.begin());
        const auto before = bench::allocation_count();
        // Only this call is bracketed by the allocation snapshots. Copying into buffer is left
        // out.
        voice::handle_datagram(link, buffer, d.size(), sender);
        allocations += bench::allocation_count() - before;
    }
    state.counters["allocs_per_packet"] = benchmark::Counter(double(allocations), benchmark::Counter::kAvgIterations);
}

// Three repetitions, reporting only their aggregates.
BENCHMARK(BM_SendAudioPacket)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_ReceiveRelayedPacket)->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
