#pragma once

#include <cstdint>
#include <optional>

namespace zarvi::voice {

// Remembers which of the last 64 counters below the highest were accepted.
struct ReplayWindow {
    std::optional<std::uint64_t> highest;
    // Bit i set: the counter `highest - i` has been accepted.
    std::uint64_t bitmap = 0;

    // Accepts a counter not seen before and not more than 63 below the
    // highest, and records it; refuses anything else without a change.
    bool accept(std::uint64_t counter);
};

}  // namespace zarvi::voice
