#include "engine/canceller_convergence.hpp"

#include <gtest/gtest.h>

#include <cstddef>

namespace zarvi::voice {
namespace {

constexpr std::size_t kSecondOfHalves = 100;  // halves
constexpr double kHeard = 1e-2;
constexpr double kLeftConverged = 1e-6;  // 40 dB taken
constexpr double kLeftAdapting = 1e-3;   // 10 dB taken

void play(CancellerConvergence& convergence, std::size_t halves, double left, bool near_end_talking) {
    for (std::size_t half = 0; half < halves; ++half) convergence.add_far_end_half(kHeard, left, near_end_talking);
}

// Once the canceller has shown it takes the echo, the verdict holds until
// the path moves: in double talk what it leaves holds the user's voice,
// whether or not the near end was heard over the echo in that half.
TEST(CancellerConvergenceTest, HoldsThroughDoubleTalkUntilThePathMoves) {
    CancellerConvergence convergence;
    play(convergence, 2 * kSecondOfHalves, kLeftAdapting, false);
    EXPECT_FALSE(convergence.converged()) << "an adapting canceller counted as converged";
    play(convergence, 3 * kSecondOfHalves, kLeftConverged, false);
    ASSERT_TRUE(convergence.converged());

    for (bool near_end_talking : {true, false}) {
        SCOPED_TRACE(near_end_talking ? "near end heard over the echo" : "near end under the echo");
        play(convergence, 3 * kSecondOfHalves, kLeftAdapting, near_end_talking);
        EXPECT_TRUE(convergence.converged()) << "double talk undid convergence";
    }

    convergence.path_moved();
    EXPECT_FALSE(convergence.converged());
    play(convergence, kSecondOfHalves, kLeftConverged, false);
    EXPECT_FALSE(convergence.converged()) << "converged again too soon after the path moved";
    play(convergence, 2 * kSecondOfHalves, kLeftConverged, false);
    EXPECT_TRUE(convergence.converged());
}

}  // namespace
}  // namespace zarvi::voice
