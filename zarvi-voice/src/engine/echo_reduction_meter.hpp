#pragma once

// How much the echo canceller takes off what the microphone hears while the
// far end plays: the energy heard over the energy left, over the last
// second of such halves. Measured around the canceller rather than asked of
// it, so it reads the same whatever the canceller reports of itself.
// Fixed-size; allocates nothing.

#include <array>
#include <cstddef>
#include <optional>

namespace zarvi::voice {

class EchoReductionMeter {
public:
    static constexpr std::size_t kWindowHalves = 100;  // 1 s of 10 ms halves

    // One half's mean squares: as the microphone gave it, and as the
    // canceller left it.
    void add(double heard_mean_square, double left_mean_square);
    void reset();

    // None until a whole second was measured, or while nothing was heard.
    std::optional<double> reduction_db() const;

private:
    std::array<double, kWindowHalves> heard_{};
    std::array<double, kWindowHalves> left_{};
    std::size_t next_ = 0;
    std::size_t count_ = 0;
};

}  // namespace zarvi::voice
