#pragma once

// Measures how long what is played takes to come back through the
// microphone. The echo delay hint counts the buffers that the program and
// the sound server know of; a loudspeaker's own buffering, a wireless link
// or a loop through another program add to the path unseen, and the echo
// canceller covers only about 100 ms past the delay it is given. The
// estimate is the lag at which the captured 10 ms energy envelope follows
// the played one best, learnt only while something is played. Fixed-size
// state; allocates nothing.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace zarvi::voice {

class EchoPathEstimator {
public:
    static constexpr std::int32_t kChunkMs = 10;
    // The longest path measured: the longest hint the canceller is given.
    static constexpr std::size_t kLags = 51;  // 0 to 500 ms

    // One 10 ms chunk of what is played, by its mean square.
    void add_render(double mean_square);
    // One 10 ms half of what the microphone heard, before any processing,
    // by its mean square; `far_end_playing` tells whether its echo may be in it.
    void add_capture(double mean_square, bool far_end_playing);
    // Samples were lost from the microphone around now: what was heard before
    // and just after does not line up with what was played, so it is
    // forgotten and the current delay is kept until the path is measured
    // again.
    void note_glitch();

    // The delay from a chunk being played to its echo being captured, once
    // the envelopes agree on one.
    std::optional<std::int32_t> delay_ms() const { return delay_ms_; }

    // Whether what the microphone hears while the far end plays can be
    // judged yet: enough of the far end was heard to find its echo or to
    // know there is none, and the canceller had time to adapt to the delay.
    bool settled() const;

private:
    // Room for the longest lag and the chunks played between two captures.
    static constexpr std::size_t kRenderHistory = 64;

    void evaluate();
    double correlation(std::size_t lag, double x_spread) const;

    std::array<double, kRenderHistory> render_db_{};
    std::uint64_t render_count_ = 0;

    // Sums with exponential forgetting: the captured envelope x, and per lag
    // the played envelope y at that lag.
    double weight_ = 0;
    double sum_x_ = 0;
    double sum_xx_ = 0;
    std::array<double, kLags> sum_y_{};
    std::array<double, kLags> sum_yy_{};
    std::array<double, kLags> sum_xy_{};

    std::size_t halves_since_evaluation_ = 0;
    std::size_t halves_to_skip_ = 0;
    std::size_t halves_since_delay_change_ = 0;
    std::optional<std::size_t> candidate_lag_;
    std::size_t candidate_repeats_ = 0;
    std::optional<std::int32_t> delay_ms_;
};

}  // namespace zarvi::voice
