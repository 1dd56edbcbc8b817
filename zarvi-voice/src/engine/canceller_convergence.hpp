#pragma once

// Whether the echo canceller has converged on the echo path as it is now:
// its measured reduction over the last second of far-end talk reaches a
// level that no unadapted canceller gets to, counted only from a while
// after the path last moved (a new delay, samples lost). Until then, what
// the canceller leaves of the echo can be as loud as speech. Once reached,
// the verdict holds until the path moves again: in double talk what the
// canceller leaves holds the near end's voice, and the measure would read
// low whether or not the near end was heard over the echo.

#include <cstddef>

#include "engine/echo_reduction_meter.hpp"

namespace zarvi::voice {

class CancellerConvergence {
public:
    // The canceller adapts again from here.
    void path_moved();
    // One half of far-end talk, heard and left as mean squares.
    void add_far_end_half(double heard_mean_square, double left_mean_square, bool near_end_talking);

    bool converged() const { return converged_; }

private:
    EchoReductionMeter meter_;
    std::size_t halves_since_move_ = 0;
    bool converged_ = false;
};

}  // namespace zarvi::voice
