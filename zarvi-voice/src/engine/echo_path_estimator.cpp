#include "engine/echo_path_estimator.hpp"

#include <cmath>
#include <cstdlib>

namespace zarvi::voice {
namespace {

// The envelopes are levels in dB: the echo's loudness is unknown, its rise
// and fall with the far end's syllables is what matches.
constexpr double kEnvelopeFloorMeanSquare = 1e-9;  // -90 dBFS
// The sums forget over about 4 s: long enough for several words, short
// enough to follow a path that changed with a new device.
constexpr double kEnvelopeForgetSeconds = 4.0;
constexpr double kEnvelopeStepSeconds = 0.01;
const double kEnvelopeKeep = std::exp(-kEnvelopeStepSeconds / kEnvelopeForgetSeconds);
// About 2 s of the far end playing before a lag is believed, and about 4 s
// without finding one before its echo is taken to be absent (headphones).
constexpr double kMinEnvelopeWeight = 150.0;
constexpr double kNoEchoWeight = 250.0;
constexpr std::size_t kEvaluationHalves = 10;  // every 100 ms
// The echo's envelope follows the played one this closely at its lag;
// unrelated speech and noise stay far below.
constexpr double kMinEnvelopeCorrelation = 0.5;
// Evaluations in a row that must agree within one chunk: for the first
// measure, and for one that replaces it (a second of far-end talk).
constexpr std::size_t kAgreeingEvaluations = 3;
constexpr std::size_t kReplacingEvaluations = 10;
// A replacing lag must follow the played envelope this much better than the
// current one: on a path with two reflections, or one that a sound server
// stretches, near-equal lags take turns at being best.
constexpr double kClearlyBetterCorrelation = 0.1;
// After a glitch the device buffers settle for a moment: what is heard then
// is not measured either.
constexpr std::size_t kGlitchSettleHalves = 50;
// The canceller adapts to a new delay within about two seconds: on a
// 250 ms path it still let echo through more than a second after the
// delay was set, which the gain controller must not yet take for speech.
constexpr std::size_t kCancellerSettleHalves = 200;
// Smaller moves are within what the canceller absorbs; following them
// would only make it adapt again.
constexpr std::int32_t kMinEchoPathChangeMs = 20;

double envelope_db(double mean_square) { return 10.0 * std::log10(mean_square + kEnvelopeFloorMeanSquare); }

}  // namespace

void EchoPathEstimator::add_render(double mean_square) {
    render_db_[render_count_ % kRenderHistory] = envelope_db(mean_square);
    ++render_count_;
}

void EchoPathEstimator::add_capture(double mean_square, bool far_end_playing) {
    if (!far_end_playing || render_count_ < kLags) return;
    ++halves_since_delay_change_;
    if (halves_to_skip_ > 0) {
        --halves_to_skip_;
        return;
    }
    const double x = envelope_db(mean_square);
    weight_ = weight_ * kEnvelopeKeep + 1.0;
    sum_x_ = sum_x_ * kEnvelopeKeep + x;
    sum_xx_ = sum_xx_ * kEnvelopeKeep + x * x;
    for (std::size_t lag = 0; lag < kLags; ++lag) {
        const double y = render_db_[(render_count_ - 1 - lag) % kRenderHistory];
        sum_y_[lag] = sum_y_[lag] * kEnvelopeKeep + y;
        sum_yy_[lag] = sum_yy_[lag] * kEnvelopeKeep + y * y;
        sum_xy_[lag] = sum_xy_[lag] * kEnvelopeKeep + x * y;
    }
    if (++halves_since_evaluation_ >= kEvaluationHalves) {
        halves_since_evaluation_ = 0;
        evaluate();
    }
}

void EchoPathEstimator::note_glitch() {
    weight_ = 0;
    sum_x_ = 0;
    sum_xx_ = 0;
    sum_y_.fill(0);
    sum_yy_.fill(0);
    sum_xy_.fill(0);
    candidate_lag_.reset();
    candidate_repeats_ = 0;
    halves_since_evaluation_ = 0;
    halves_to_skip_ = kGlitchSettleHalves;
}

double EchoPathEstimator::correlation(std::size_t lag, double x_spread) const {
    const double y_spread = weight_ * sum_yy_[lag] - sum_y_[lag] * sum_y_[lag];
    if (y_spread <= 0) return 0;
    return (weight_ * sum_xy_[lag] - sum_x_ * sum_y_[lag]) / std::sqrt(x_spread * y_spread);
}

void EchoPathEstimator::evaluate() {
    if (weight_ < kMinEnvelopeWeight) return;
    const double x_spread = weight_ * sum_xx_ - sum_x_ * sum_x_;
    if (x_spread <= 0) return;
    std::optional<std::size_t> best_lag;
    double best = kMinEnvelopeCorrelation;
    for (std::size_t lag = 0; lag < kLags; ++lag) {
        if (const double c = correlation(lag, x_spread); c >= best) {
            best = c;
            best_lag = lag;
        }
    }
    const bool clearly_better =
        best_lag &&
        (!delay_ms_ || best - correlation(std::size_t(*delay_ms_ / kChunkMs), x_spread) >= kClearlyBetterCorrelation);
    if (!clearly_better) {
        candidate_lag_.reset();
        candidate_repeats_ = 0;
        return;
    }
    const bool agrees = candidate_lag_ && std::abs(std::int64_t(*best_lag) - std::int64_t(*candidate_lag_)) <= 1;
    candidate_repeats_ = agrees ? candidate_repeats_ + 1 : 1;
    candidate_lag_ = best_lag;
    if (candidate_repeats_ < (delay_ms_ ? kReplacingEvaluations : kAgreeingEvaluations)) return;
    const auto measured = std::int32_t(*best_lag) * kChunkMs;
    if (!delay_ms_ || std::abs(measured - *delay_ms_) >= kMinEchoPathChangeMs) {
        delay_ms_ = measured;
        halves_since_delay_change_ = 0;
    }
}

bool EchoPathEstimator::settled() const {
    if (!delay_ms_) return weight_ >= kNoEchoWeight;
    return halves_since_delay_change_ >= kCancellerSettleHalves;
}

}  // namespace zarvi::voice
