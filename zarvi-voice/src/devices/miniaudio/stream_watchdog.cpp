/*
 * Decides, from periodic samples of a stream's callback count, when the stream went silent, and
 * reports each silence once.
 */
#include "devices/miniaudio/stream_watchdog.hpp"

namespace zarvi::voice::devices {

bool SilenceRule::went_silent(Clock::time_point now, std::uint64_t callbacks) {
    if (callbacks != seen_) {
        seen_ = callbacks;
        last_progress_ = now;
        reported_ = false;
        looks_without_progress_ = 0;
        return false;
    }
    ++looks_without_progress_;
    const auto limit = callbacks == 0 ? kFirstCallbackGrace : kSilenceLimit;
    // Needs both the time limit and kSilentLooks looks without progress; reported_ stays set until
    // the count moves again.
    if (reported_ || now - last_progress_ < limit || looks_without_progress_ < kSilentLooks) return false;
    reported_ = true;
    return true;
}

}  // namespace zarvi::voice::devices
