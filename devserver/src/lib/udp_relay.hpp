/*
 * A relay can only be made through bind, because the constructor is private. start hands a hub to
 * the relay's thread and stop is its counterpart. The stopping flag and the sent counter are
 * atomic; all other members are fixed at construction or belong to the relay.
 */
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "hub.hpp"
#include "udp_faults.hpp"
#include "zarvi/base/error.hpp"
#include "zarvi/base/thread.hpp"

namespace zarvi::devserver {

// The relay's one UDP socket and its thread, which also ticks the hub.
class UdpRelay {
public:
    static base::Result<std::unique_ptr<UdpRelay>> bind(const std::string& host, std::uint16_t port);
    ~UdpRelay();

    std::uint16_t port() const { return port_; }
    DatagramScheduler& scheduler() { return scheduler_; }
    std::uint64_t datagrams_sent() const { return sent_.load(); }

    void start(Hub& hub);
    void stop();

private:
    UdpRelay(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
    void run(Hub& hub);
    void send_all(std::vector<Datagram>& datagrams);

    const int fd_;
    const std::uint16_t port_;
    DatagramScheduler scheduler_;
    std::atomic<bool> stopping_{false};
    // Atomic so that datagrams_sent can read it from another thread while the relay thread counts
    // sends.
    std::atomic<std::uint64_t> sent_{0};
    base::Thread thread_;
};

}  // namespace zarvi::devserver
