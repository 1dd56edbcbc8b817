#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

#include "datagram.hpp"

namespace zarvi::devserver {

// Faults on the datagrams the relay sends; each rate is a probability per
// datagram, drawn from a generator seeded with `seed`.
struct UdpFaultRates {
    double drop = 0;
    double delay = 0;
    std::chrono::milliseconds delay_amount{0};
    double reorder = 0;
    double duplicate = 0;
    std::uint64_t seed = 0;
};

// A reordered datagram is held back this long, past the next 20 ms frame.
inline constexpr std::chrono::milliseconds kReorderHold{30};

// Decides what happens to each outgoing datagram and holds the delayed ones
// until they are due. Used by the UDP thread; configured from any thread.
class DatagramScheduler {
public:
    using Clock = std::chrono::steady_clock;

    void configure(const UdpFaultRates& rates);

    // Queues the datagram's copies for sending now or later.
    void submit(Datagram datagram, Clock::time_point now, std::vector<Datagram>& send_now);
    // Moves every held datagram that is due into `send_now`, oldest due first.
    void take_due(Clock::time_point now, std::vector<Datagram>& send_now);
    std::optional<Clock::time_point> next_due();

private:
    struct Held {
        Clock::time_point due;
        std::uint64_t order;
        Datagram datagram;
    };
    void hold(Datagram datagram, Clock::time_point due);

    std::mutex mutex_;
    UdpFaultRates rates_;
    std::mt19937_64 random_;
    std::vector<Held> held_;
    std::uint64_t held_order_ = 0;
};

}  // namespace zarvi::devserver
