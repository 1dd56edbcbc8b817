/*
 * Accepts a counter only if it is newer than the highest seen, or one of the 64 counters up to it
 * that has not come before.
 */
#include "zarvi/voice/replay_window.hpp"

namespace zarvi::voice {
namespace {
constexpr std::uint64_t kWindowSize = 64;
}

bool ReplayWindow::accept(std::uint64_t counter) {
    if (!highest) {
        highest = counter;
        bitmap = 1;
        return true;
    }
    if (counter > *highest) {
        const std::uint64_t shift = counter - *highest;
        // With highest 10 and counter 13, the bitmap shifts by 3 and bit 0 marks 13. A jump of 64
        // or more starts a fresh bitmap.
        bitmap = shift < kWindowSize ? (bitmap << shift) | 1 : 1;
        highest = counter;
        return true;
    }
    const std::uint64_t distance = *highest - counter;
    if (distance >= kWindowSize) return false;
    const std::uint64_t bit = std::uint64_t(1) << distance;
    if ((bitmap & bit) != 0) return false;
    bitmap |= bit;
    return true;
}

}  // namespace zarvi::voice
