/*
 * Applies simulated network faults to outgoing datagrams. submit decides for each datagram whether
 * it is dropped, duplicated, delayed or reordered, then sends it at once or holds it. take_due
 * releases the held datagrams that are due, and next_due tells the UDP loop when to wake. One
 * mutex covers the rates, the generator and the held list.
 */
#include "udp_faults.hpp"

#include <algorithm>

namespace zarvi::devserver {

void DatagramScheduler::configure(const UdpFaultRates& rates) {
    std::lock_guard lock(mutex_);
    rates_ = rates;
    // Reseeding on every configure restarts the pattern, so the same rates and seed repeat it.
    random_.seed(rates.seed);
}

void DatagramScheduler::submit(Datagram datagram, Clock::time_point now, std::vector<Datagram>& send_now) {
    std::lock_guard lock(mutex_);
    // Four draws per datagram whatever the outcome, so a seed gives the same
    // pattern for the same traffic.
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    const bool drop = uniform(random_) < rates_.drop;
    const bool duplicate = uniform(random_) < rates_.duplicate;
    const bool delay = uniform(random_) < rates_.delay;
    const bool reorder = uniform(random_) < rates_.reorder;
    if (drop) return;

    // Delay and reorder add up: with a 100 ms delay and reorder both drawn, the datagram waits 130
    // ms.
    auto delay_for = Clock::duration::zero();
    if (delay) delay_for += rates_.delay_amount;
    if (reorder) delay_for += kReorderHold;
    if (duplicate) {
        Datagram copy = datagram;
        // A duplicate gets the original's due time, so both go out together.
        if (delay_for == Clock::duration::zero()) {
            send_now.push_back(std::move(copy));
        } else {
            hold(std::move(copy), now + delay_for);
        }
    }
    if (delay_for == Clock::duration::zero()) {
        send_now.push_back(std::move(datagram));
    } else {
        hold(std::move(datagram), now + delay_for);
    }
}

void DatagramScheduler::hold(Datagram datagram, Clock::time_point due) {
    // order breaks ties between datagrams due at the same instant, keeping the order they were
    // submitted in.
    held_.push_back(Held{.due = due, .order = held_order_++, .datagram = std::move(datagram)});
}

void DatagramScheduler::take_due(Clock::time_point now, std::vector<Datagram>& send_now) {
    std::lock_guard lock(mutex_);
    const auto not_due = std::stable_partition(held_.begin(), held_.end(), [&](const Held& h) { return h.due <= now; });
    std::sort(held_.begin(), not_due,
              [](const Held& a, const Held& b) { return a.due != b.due ? a.due < b.due : a.order < b.order; });
    for (auto it = held_.begin(); it != not_due; ++it) send_now.push_back(std::move(it->datagram));
    held_.erase(held_.begin(), not_due);
}

std::optional<DatagramScheduler::Clock::time_point> DatagramScheduler::next_due() {
    std::lock_guard lock(mutex_);
    std::optional<Clock::time_point> earliest;
    for (const Held& h : held_) {
        if (!earliest || h.due < *earliest) earliest = h.due;
    }
    return earliest;
}

}  // namespace zarvi::devserver
