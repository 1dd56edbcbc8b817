/*
 * Appends trace events into a fixed array by claiming slots with one atomic counter, and publishes
 * the trace that mark() reads.
 */
#include "trace/latency_trace.hpp"

#include <algorithm>

namespace zarvi::voice::latency {

namespace detail {
std::atomic<Trace*> installed{nullptr};
}

Trace::Trace(std::size_t capacity) : events_(std::make_unique<Event[]>(capacity)), capacity_(capacity) {}

void Trace::record(const Event& event) {
    // Every call claims a fresh index, even past capacity, so next_ can pass capacity_; events()
    // clamps it.
    const std::size_t index = next_.fetch_add(1, std::memory_order_relaxed);
    if (index < capacity_) events_[index] = event;
}

std::span<const Event> Trace::events() const {
    return {events_.get(), std::min(next_.load(std::memory_order_acquire), capacity_)};
}

void install(Trace* trace) { detail::installed.store(trace, std::memory_order_release); }

}  // namespace zarvi::voice::latency
