#pragma once

// What the real-time routes ask for, in one place.

#include <sys/resource.h>

#include <chrono>

namespace zarvi::base {

// A modest real-time priority: above every normal thread, below the sound
// server's own and the kernel's.
inline constexpr int kRealtimePriority = 10;
// The longest a real-time thread may run without blocking before the kernel
// signals it; the broker grants nothing to a process without such a limit.
// The audio threads block every few milliseconds.
inline constexpr rlim_t kRealtimeSliceUs = 200000;
// How long one call on the system bus may take.
inline constexpr std::chrono::milliseconds kBrokerDeadline{100};

}  // namespace zarvi::base
