#pragma once

// When a stream counts as lost from its callbacks alone: PulseAudio stops
// calling back a stream whose device was removed, without notice.

#include <chrono>
#include <cstdint>

namespace zarvi::voice::devices {

// A stream that gets no callback for this long has lost its device.
inline constexpr auto kSilenceLimit = std::chrono::milliseconds(500);
// The first callback may take longer: a sink resuming from suspend, a
// Bluetooth headset, a busy machine.
inline constexpr auto kFirstCallbackGrace = std::chrono::seconds(2);
// How often the watchdog looks, and how many looks in a row must find no
// progress: on a starved machine the watchdog itself runs late, and one late
// look over a long pause would blame the device for the machine.
inline constexpr auto kWatchdogPeriod = std::chrono::milliseconds(100);
inline constexpr unsigned kSilentLooks = 5;

// Looked at every so often with the stream's callback count; reports a
// silence once, and again only after callbacks came back and stopped anew.
class SilenceRule {
public:
    using Clock = std::chrono::steady_clock;

    explicit SilenceRule(Clock::time_point started) : last_progress_(started) {}

    // True when the stream has just become silent for its limit.
    bool went_silent(Clock::time_point now, std::uint64_t callbacks);

private:
    std::uint64_t seen_ = 0;
    Clock::time_point last_progress_;
    unsigned looks_without_progress_ = 0;
    bool reported_ = false;
};

}  // namespace zarvi::voice::devices
