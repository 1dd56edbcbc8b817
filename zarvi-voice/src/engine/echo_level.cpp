#include "engine/echo_level.hpp"

#include <algorithm>
#include <cmath>

namespace zarvi::voice {
namespace {

constexpr std::int32_t kChunkMs = 10;
constexpr double kFloorMeanSquare = 1e-9;  // -90 dBFS
// The echo may come this much earlier or later than the path's delay: a
// path that moved by as much is still judged by level.
constexpr std::int32_t kPathSpreadMs = 100;
// Only halves played this loud teach the path's gain.
constexpr double kLoudRenderDb = -50.0;
// The canceller took this much of such a half: it held echo alone.
constexpr double kEchoAloneRemovedDb = 18.0;
// The gain follows the path over about a second of such halves.
constexpr double kPathGainShare = 0.01;
// The near end is heard where the microphone hears this much more than the
// echo could bring.
constexpr double kNearOverEchoDb = 10.0;

double to_db(double mean_square) { return 10.0 * std::log10(std::max(mean_square, 0.0) + kFloorMeanSquare); }

}  // namespace

void EchoLevel::add_render(double mean_square) {
    render_db_[render_count_ % kRenderHistory] = to_db(mean_square);
    ++render_count_;
}

double EchoLevel::reference_db(std::int32_t path_ms) const {
    const auto chunks = [](std::int32_t ms) { return std::uint64_t(std::max(ms, 0) / kChunkMs); };
    const std::uint64_t nearest = chunks(path_ms - kPathSpreadMs);
    const std::uint64_t farthest = std::min(chunks(path_ms + kPathSpreadMs), std::uint64_t(kRenderHistory - 1));
    double loudest = to_db(0.0);
    for (std::uint64_t lag = nearest; lag <= farthest && lag < render_count_; ++lag)
        loudest = std::max(loudest, render_db_[(render_count_ - 1 - lag) % kRenderHistory]);
    return loudest;
}

void EchoLevel::add_capture(double heard_mean_square, double left_mean_square, std::int32_t path_ms) {
    const double reference = reference_db(path_ms);
    const double heard = to_db(heard_mean_square);
    if (!std::isfinite(heard) || reference < kLoudRenderDb || heard - to_db(left_mean_square) < kEchoAloneRemovedDb)
        return;
    const double gain = heard - reference;
    path_gain_db_ = path_gain_db_ ? *path_gain_db_ + (gain - *path_gain_db_) * kPathGainShare : gain;
}

std::optional<bool> EchoLevel::heard_over_echo(double heard_mean_square, std::int32_t path_ms) const {
    if (!path_gain_db_) return std::nullopt;
    return to_db(heard_mean_square) > reference_db(path_ms) + *path_gain_db_ + kNearOverEchoDb;
}

}  // namespace zarvi::voice
