#include "udp_relay.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>

#include "socket_address.hpp"
#include "zarvi/proto/packet.hpp"

namespace zarvi::devserver {
namespace {

// How often the thread wakes when nothing arrives: it bounds how late the
// speaking time-out, the heartbeat time-out and a stop are noticed.
constexpr auto kTickInterval = std::chrono::milliseconds(10);
// Datagrams read per wake before the thread ticks and sends what is due.
constexpr int kReadBurst = 64;
// Room for bursts from many sessions while the thread is busy; the system
// caps it at its own limit.
constexpr int kSocketBufferBytes = 1 << 20;

}  // namespace

base::Result<std::unique_ptr<UdpRelay>> UdpRelay::bind(const std::string& host, std::uint16_t port) {
    auto bound = bind_socket(host, port, SOCK_DGRAM);
    if (!bound) return std::unexpected(std::move(bound.error()).context("voice relay"));
    for (const int option : {SO_RCVBUF, SO_SNDBUF}) {
        setsockopt(bound->fd, SOL_SOCKET, option, &kSocketBufferBytes, sizeof kSocketBufferBytes);
    }
    return std::unique_ptr<UdpRelay>(new UdpRelay(bound->fd, bound->port));
}

UdpRelay::~UdpRelay() {
    stop();
    close(fd_);
}

void UdpRelay::start(Hub& hub) {
    thread_ = base::spawn_thread("devsrv-udp", [this, &hub] { run(hub); });
}

void UdpRelay::stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
}

void UdpRelay::run(Hub& hub) {
    // One byte more than any accepted datagram, so an oversized one shows.
    std::vector<std::uint8_t> buffer(proto::kMaxDatagramSize + 1);
    std::vector<Datagram> produced;
    std::vector<Datagram> to_send;
    auto next_tick = DatagramScheduler::Clock::now();
    while (!stopping_) {
        auto now = DatagramScheduler::Clock::now();
        auto wake = next_tick;
        if (const auto due = scheduler_.next_due()) wake = std::min(wake, *due);
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(
            std::max(wake - now, DatagramScheduler::Clock::duration::zero()));
        pollfd poll_fd{.fd = fd_, .events = POLLIN, .revents = 0};
        poll(&poll_fd, 1, int(std::min(wait, kTickInterval).count()));

        for (int i = 0; i < kReadBurst; ++i) {
            Address from;
            from.size = sizeof from.storage;
            const ssize_t got = recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr*>(&from.storage), &from.size);
            if (got < 0) break;
            now = DatagramScheduler::Clock::now();
            hub.on_datagram(std::span(buffer).first(std::size_t(got)), from, now, produced);
            for (auto& datagram : produced) scheduler_.submit(std::move(datagram), now, to_send);
            produced.clear();
            send_all(to_send);
        }

        now = DatagramScheduler::Clock::now();
        scheduler_.take_due(now, to_send);
        send_all(to_send);
        if (now >= next_tick) {
            hub.tick(now);
            next_tick = now + kTickInterval;
        }
    }
}

void UdpRelay::send_all(std::vector<Datagram>& datagrams) {
    for (const Datagram& datagram : datagrams) {
        const ssize_t sent = sendto(fd_, datagram.bytes.data(), datagram.bytes.size(), 0,
                                    reinterpret_cast<const sockaddr*>(&datagram.to.storage), datagram.to.size);
        // A full send buffer or an unreachable client loses the datagram, as the network would.
        if (sent >= 0) ++sent_;
    }
    datagrams.clear();
}

}  // namespace zarvi::devserver
