#include "engine/echo_reduction_meter.hpp"

#include <cmath>
#include <numeric>

namespace zarvi::voice {
namespace {

// Below any microphone's own noise: a second this quiet held nothing to
// cancel.
constexpr double kSilentMeanSquare = 1e-12;  // -120 dBFS

// A NaN or infinite figure counts as silence: it would spoil the window.
double finite_or_zero(double value) { return std::isfinite(value) ? value : 0.0; }

}  // namespace

void EchoReductionMeter::add(double heard_mean_square, double left_mean_square) {
    heard_[next_] = finite_or_zero(heard_mean_square);
    left_[next_] = finite_or_zero(left_mean_square);
    next_ = (next_ + 1) % kWindowHalves;
    if (count_ < kWindowHalves) ++count_;
}

void EchoReductionMeter::reset() {
    next_ = 0;
    count_ = 0;
}

std::optional<double> EchoReductionMeter::reduction_db() const {
    if (count_ < kWindowHalves) return std::nullopt;
    const double heard = std::accumulate(heard_.begin(), heard_.end(), 0.0);
    if (heard < kSilentMeanSquare * double(kWindowHalves)) return std::nullopt;
    const double left = std::accumulate(left_.begin(), left_.end(), 0.0);
    return 10.0 * std::log10(heard / std::max(left, kSilentMeanSquare * double(kWindowHalves)));
}

}  // namespace zarvi::voice
