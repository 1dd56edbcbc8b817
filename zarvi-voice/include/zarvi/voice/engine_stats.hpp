#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>

namespace zarvi::voice {

// The engine's shared counters and figures. Counters only ever grow, each by
// one atomic add; the other fields are replaced by single stores. A reader
// may see one field newer than another.
struct EngineStats {
    // Held by the device callbacks too, so each is an object of its own.
    std::shared_ptr<std::atomic<std::uint64_t>> capture_overflows = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<std::atomic<std::uint64_t>> playback_underruns = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::atomic<std::uint64_t> packets_sent{0};
    std::atomic<std::uint64_t> packets_received{0};
    std::atomic<std::uint64_t> packets_late{0};
    std::atomic<std::uint64_t> frames_concealed{0};
    std::atomic<std::uint64_t> frames_fec{0};
    std::atomic<std::uint64_t> buffer_underruns{0};
    std::atomic<std::uint64_t> packets_dropped{0};
    // 0 until a round-trip time is known.
    std::atomic<std::uint64_t> rtt_us{0};
    std::atomic<std::uint32_t> jitter_target_ms{0};
    std::atomic<std::uint32_t> active_speakers{0};
    std::atomic<float> input_peak{0.0f};
    // The largest value means none.
    std::atomic<std::uint32_t> echo_delay_ms{std::numeric_limits<std::uint32_t>::max()};
    // NaN means none.
    std::atomic<float> echo_erle_db{std::numeric_limits<float>::quiet_NaN()};
    // The gain automatic volume applied to the last captured frame; NaN
    // while it is off.
    std::atomic<float> capture_gain_db{std::numeric_limits<float>::quiet_NaN()};
};

}  // namespace zarvi::voice
