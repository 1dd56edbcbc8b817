/*
 * Builds and reads the voice link's datagrams for its threads. write_datagram numbers each
 * datagram with the link's next counter and seals it when the link is sealed. handle_datagram
 * opens what the receive loop reads, stores a pong's round trip in the link, and forwards relayed
 * audio with its arrival time. Both loops share the link and run until its closed flag is set;
 * pongs to the keep-alive pings refresh the round-trip time.
 */
#include "link_threads.hpp"

#include <chrono>
#include <thread>

#include "ping_clock.hpp"
#include "zarvi/proto/seal.hpp"
#include "trace/latency_trace.hpp"
#include "net/open_packet.hpp"

namespace zarvi::voice {
namespace {

constexpr auto kKeepaliveInterval = std::chrono::seconds(5);
// The 200 ms sleep step bounds how long the keep-alive loop takes to notice that the link closed.
constexpr auto kKeepaliveStep = std::chrono::milliseconds(200);
constexpr std::size_t kPingBufferSize = 64;

}  // namespace

void write_datagram(VoiceLink& link, const proto::PacketBody& body, std::vector<std::uint8_t>& out) {
    const std::uint64_t counter = link.take_counter();
    if (link.sealed) {
        proto::seal_packet(link.session_id, counter, body, link.send_key, out);
    } else {
        proto::encode_packet({.seal = proto::kSealPlain, .session_id = link.session_id, .counter = counter}, body, out);
    }
}

bool handle_datagram(VoiceLink& link, std::span<std::uint8_t> buffer, std::size_t received,
                     const base::Sender<ReceivedAudio>& audio) {
    const auto body = open_packet(link, buffer, received);
    // A datagram that does not open is ignored, and reading goes on.
    if (!body) return true;
    if (const auto* pong = std::get_if<proto::PongBody>(&*body)) {
        link.last_rtt_us.store(round_trip_since(pong->time_us), std::memory_order_relaxed);
    } else if (const auto* relayed = std::get_if<proto::RelayedAudioBody>(&*body)) {
        const auto& frame = relayed->audio;
        // The arrival time is taken before the packet enters the audio channel, so time spent
        // waiting there is not part of it.
        const auto arrival = std::chrono::steady_clock::now();
        latency::mark(latency::Mark::PacketArrived, &link, frame.timestamp, frame.seq, arrival);
        // The payload is copied out of the read buffer, which the next receive overwrites. A
        // failed send returns false, which ends the receive loop.
        return audio.send(ReceivedAudio{
            .payload = std::vector<std::uint8_t>(frame.payload.begin(), frame.payload.end()),
            .arrival = arrival,
            .source = relayed->source,
            .timestamp = frame.timestamp,
            .end = frame.end,
            .second_flag = frame.second_flag,
            .seq = frame.seq,
        });
    }
    return true;
}

void voice_receive_loop(base::Sender<ReceivedAudio> audio, std::shared_ptr<VoiceLink> link) {
    std::vector<std::uint8_t> buffer(proto::kMaxDatagramSize);
    while (!link->closed.load()) {
        // A failed read (the 200 ms time-out among them) only leads back to the closed check.
        const auto received = link->socket.receive(buffer);
        if (received && !handle_datagram(*link, buffer, *received, audio)) return;
    }
}

void keepalive_loop(std::shared_ptr<VoiceLink> link) {
    std::vector<std::uint8_t> work;
    work.reserve(kPingBufferSize);
    auto last = std::chrono::steady_clock::now();
    while (!link->closed.load()) {
        std::this_thread::sleep_for(kKeepaliveStep);
        if (std::chrono::steady_clock::now() - last < kKeepaliveInterval) continue;
        write_datagram(*link, proto::PingBody{.time_us = ping_time_us()}, work);
        (void)link->socket.send(work);  // a lost keep-alive is retried at the next interval
        // The interval restarts even after a failed send.
        last = std::chrono::steady_clock::now();
    }
}

}  // namespace zarvi::voice
