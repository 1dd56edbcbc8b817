#include "handshake.hpp"

#include <string>
#include <thread>
#include <vector>

#include "link_threads.hpp"
#include "ping_clock.hpp"
#include "net/open_packet.hpp"

namespace zarvi::voice {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kHandshakeBufferSize = 64;

}  // namespace

base::Result<void> run_handshake(VoiceLink& link, const SocketAddress& relay) {
    std::vector<std::uint8_t> work;
    work.reserve(kHandshakeBufferSize);
    std::vector<std::uint8_t> buffer(proto::kMaxDatagramSize);
    const auto start = Clock::now();
    while (true) {
        if (Clock::now() - start >= std::chrono::seconds(kHandshakeLimitSeconds)) {
            return base::fail("no answer from the voice relay at " + relay.to_string() + " within " +
                              std::to_string(kHandshakeLimitSeconds) + "s. Is it running, and is UDP allowed through?");
        }
        write_datagram(link, proto::HelloBody{}, work);
        if (auto sent = link.socket.send(work); !sent) return sent;
        write_datagram(link, proto::PingBody{.time_us = ping_time_us()}, work);
        if (auto sent = link.socket.send(work); !sent) return sent;

        const auto deadline = Clock::now() + kHandshakeTryLength;
        while (Clock::now() < deadline) {
            const auto received = link.socket.receive(buffer);
            if (!received) {
                // A read that fails at once (the relay's host refusing the
                // port) waits out the rest of the try, so that a closed port
                // is tried as often as a silent relay and not in a busy loop.
                std::this_thread::sleep_until(deadline);
                break;
            }
            const auto body = open_packet(link, buffer, *received);
            if (const auto* pong = body ? std::get_if<proto::PongBody>(&*body) : nullptr) {
                link.last_rtt_us.store(round_trip_since(pong->time_us), std::memory_order_relaxed);
                return {};
            }
        }
    }
}

}  // namespace zarvi::voice
