#pragma once

#include <cstddef>
#include <vector>

namespace zarvi::voice {

// A linear-phase low-pass filter: a sinc under a Kaiser window.
struct KaiserLowpass {
    // Taps at the input rate, summing to 1; the middle tap lies at (size - 1) / 2.
    std::vector<double> taps;
    // Attenuation reached at and above the stop edge, in dB.
    double stopband_db = 0;
    // Where the response starts to fall and where it is fully down, as
    // fractions of the input rate.
    double pass_edge = 0;
    double stop_edge = 0;
};

// The attenuation a filter of `order` + 1 taps reaches with the given
// transition width (a fraction of the sampling rate), by Kaiser's estimate.
double kaiser_attenuation_db(std::size_t order, double transition);

// The order needed for that attenuation over that transition width.
std::size_t kaiser_order(double stopband_db, double transition);

// A filter of `order` + 1 taps whose stop band begins at `stop_edge`
// (a fraction of the rate) with `stopband_db` of attenuation; the pass band
// ends where the window's transition allows.
KaiserLowpass design_kaiser_lowpass(std::size_t order, double stop_edge, double stopband_db);

}  // namespace zarvi::voice
