#pragma once

// The counters and flags that a device thread shares with the engine and the
// session worker.

#include <atomic>
#include <cstdint>
#include <memory>

namespace zarvi::voice {

// A counter shared between a data callback and the engine's statistics.
using SharedCounter = std::shared_ptr<std::atomic<std::uint64_t>>;
// Set by a stream's error callback when its device is lost.
using SharedFlag = std::shared_ptr<std::atomic<bool>>;

}  // namespace zarvi::voice
