#pragma once

#include <cstdint>

namespace zarvi::voice {

// Microseconds since the process-wide reference instant, which the first
// caller sets. Every ping time of every link counts from it, so a pong's
// echoed time can be subtracted from the current one on any thread.
std::uint64_t ping_time_us();

// The round-trip time a pong echoing `echoed_us` gives now: at least 1.
std::uint64_t round_trip_since(std::uint64_t echoed_us);

}  // namespace zarvi::voice
