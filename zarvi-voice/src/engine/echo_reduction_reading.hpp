#pragma once

// The echo canceller's echo return loss enhancement measured from outside:
// the power of what reached the canceller over the power of what it left,
// over the halves of one second in which what was played may be coming back.
// Summed power, so the echo's loud halves outweigh quiet ones and halves
// without echo count for little. Near-end speech during far-end talk counts
// as echo left, as it does in a canceller's own figure. Fixed-size state;
// allocates nothing.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace zarvi::voice {

class EchoReductionReading {
public:
    static constexpr std::int32_t kHalfMs = 10;
    // One reading a second, as the engine reads its statistics.
    static constexpr std::size_t kHalvesPerReading = 100;
    // A reading needs this many halves with played audio coming back (a
    // quarter of the second): fewer say too little about the canceller.
    static constexpr std::size_t kMinEchoHalves = 25;
    // Played audio above this mean square (-60 dBFS) may come back as echo,
    // after the echo path's delay and then for as long as a room reverberates.
    static constexpr double kPlayingMeanSquare = 1e-6;
    static constexpr std::int32_t kEchoTailMs = 500;

    // One 10 ms chunk of what is played.
    void add_render(std::span<const float> chunk);
    // One capture half as it reached the canceller and as it left it, with
    // the echo path's delay the canceller was given for it.
    void add_capture(std::span<const float> before, std::span<const float> after, std::int32_t delay_ms);

    // The last second's reduction in dB; none until a second held enough
    // echo. A second whose echo was removed completely gives no reading
    // (its logarithm is no measurement) and keeps the one before.
    std::optional<double> reduction_db() const { return reduction_db_; }

    // Forgets everything, for a canceller that starts afresh.
    void reset() { *this = EchoReductionReading(); }

private:
    std::int32_t echo_halves_left_ = 0;
    bool render_playing_ = false;
    std::size_t halves_ = 0;
    std::size_t echo_halves_ = 0;
    double before_power_ = 0;
    double after_power_ = 0;
    std::optional<double> reduction_db_;
};

}  // namespace zarvi::voice
