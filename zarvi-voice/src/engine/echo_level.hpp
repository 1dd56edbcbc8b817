#pragma once

// How loud the echo in a captured half can be: the loudest of what was
// played around the echo path's delay, through the path's own gain, which
// is learnt on halves where the canceller took most of what was heard (so
// they held echo alone). A microphone hearing clearly more than that hears
// the near end; one hearing no more may only be hearing an echo that the
// canceller lost, after the path moved. Fixed-size; allocates nothing.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace zarvi::voice {

class EchoLevel {
public:
    // One 10 ms chunk of what is played, by its mean square.
    void add_render(double mean_square);
    // One half of far-end talk over a path of `path_ms`: what the
    // microphone heard and what the canceller left, as mean squares.
    void add_capture(double heard_mean_square, double left_mean_square, std::int32_t path_ms);

    // Whether the half heard holds clearly more than echo; none while the
    // path's gain is unknown.
    std::optional<bool> heard_over_echo(double heard_mean_square, std::int32_t path_ms) const;

private:
    static constexpr std::size_t kRenderHistory = 64;  // the longest path and some

    double reference_db(std::int32_t path_ms) const;

    std::array<double, kRenderHistory> render_db_{};
    std::uint64_t render_count_ = 0;
    std::optional<double> path_gain_db_;
};

}  // namespace zarvi::voice
