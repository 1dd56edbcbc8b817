/*
 * Spins one thread per hardware thread, at least one, until the destructor sets the stop flag and
 * joins them all.
 */
#include "busy_cores.hpp"

namespace zarvi::bench {

BusyCores::BusyCores() {
    const unsigned cores = std::max(std::thread::hardware_concurrency(), 1u);
    for (unsigned core = 0; core < cores; ++core) {
        loops_.emplace_back([this] {
            volatile unsigned spin = 0;
            while (!stop_.load(std::memory_order_relaxed)) spin = spin + 1;
        });
    }
}

BusyCores::~BusyCores() {
    // The flag is set before joining; otherwise the loops never end and join never returns.
    stop_.store(true);
    for (auto& loop : loops_) loop.join();
}

}  // namespace zarvi::bench
