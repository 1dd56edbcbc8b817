#include "ping_clock.hpp"

#include <chrono>

namespace zarvi::voice {

std::uint64_t ping_time_us() {
    // A function-local static is initialised once, under the runtime's guard.
    static const auto reference = std::chrono::steady_clock::now();
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - reference);
    return elapsed.count() > 0 ? std::uint64_t(elapsed.count()) : 0;
}

std::uint64_t round_trip_since(std::uint64_t echoed_us) {
    const std::uint64_t now = ping_time_us();
    return now > echoed_us ? now - echoed_us : 1;
}

}  // namespace zarvi::voice
