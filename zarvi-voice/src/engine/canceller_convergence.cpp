#include "engine/canceller_convergence.hpp"

namespace zarvi::voice {
namespace {

// An adapted canceller takes 25 to 45 dB off a loudspeaker's echo; one
// still adapting, 5 to 15.
constexpr double kConvergedReductionDb = 20.0;
// After a move the canceller's filter first unlearns the old path: for a
// second or two it may take much off one word and let the next through.
constexpr std::size_t kAfterMoveHalves = 200;  // 2 s of far-end talk

}  // namespace

void CancellerConvergence::path_moved() {
    meter_.reset();
    halves_since_move_ = 0;
    converged_ = false;
}

void CancellerConvergence::add_far_end_half(double heard_mean_square, double left_mean_square, bool near_end_talking) {
    if (halves_since_move_ < kAfterMoveHalves) ++halves_since_move_;
    if (near_end_talking || converged_) return;
    meter_.add(heard_mean_square, left_mean_square);
    if (halves_since_move_ < kAfterMoveHalves) return;
    const auto reduction = meter_.reduction_db();
    converged_ = reduction && *reduction >= kConvergedReductionDb;
}

}  // namespace zarvi::voice
