/*
 * Designs linear-phase low-pass filters as a sinc under a Kaiser window, normalised to unit gain
 * at zero frequency. Order, transition width and attenuation are converted into one another with
 * Kaiser's linear estimate.
 */
#include "resample/kaiser_lowpass.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace zarvi::voice {
namespace {

// Kaiser's empirical fit between attenuation, order and transition width.
constexpr double kKaiserOffsetDb = 7.95;
constexpr double kKaiserSlopeDb = 14.36;

// The zeroth-order modified Bessel function, by its power series.
double bessel_i0(double x) {
    double sum = 1;
    double term = 1;
    const double quarter_square = x * x / 4;
    // Each term is (x²/4)^k / (k!)², built from the one before. Summing stops once a term adds
    // less than 1e-17 of the total, below double precision.
    for (int k = 1; term > sum * 1e-17; ++k) {
        term *= quarter_square / (double(k) * double(k));
        sum += term;
    }
    return sum;
}

double kaiser_beta(double stopband_db) {
    // Above 50 dB the rule is linear, between 21 and 50 dB it is a power-law blend, and below 21
    // dB beta is 0, which gives a rectangular window.
    if (stopband_db > 50) return 0.1102 * (stopband_db - 8.7);
    if (stopband_db >= 21) return 0.5842 * std::pow(stopband_db - 21, 0.4) + 0.07886 * (stopband_db - 21);
    return 0;
}

}  // namespace

double kaiser_attenuation_db(std::size_t order, double transition) {
    return kKaiserOffsetDb + kKaiserSlopeDb * double(order) * transition;
}

std::size_t kaiser_order(double stopband_db, double transition) {
    // For example, 100 dB over a transition of 0.01 needs ceil((100 - 7.95) / 0.1436) =
    // ceil(641.02) = 642.
    return std::size_t(std::ceil((stopband_db - kKaiserOffsetDb) / (kKaiserSlopeDb * transition)));
}

KaiserLowpass design_kaiser_lowpass(std::size_t order, double stop_edge, double stopband_db) {
    KaiserLowpass filter;
    // The transition is solved back from the order and attenuation, so the filter uses all the
    // width its length allows.
    const double transition = (stopband_db - kKaiserOffsetDb) / (kKaiserSlopeDb * double(order));
    filter.stopband_db = stopband_db;
    filter.stop_edge = stop_edge;
    filter.pass_edge = stop_edge - transition;
    const double cutoff = stop_edge - transition / 2;  // the sinc's half-amplitude point

    const double beta = kaiser_beta(stopband_db);
    const double window_norm = bessel_i0(beta);
    const double middle = double(order) / 2;
    filter.taps.resize(order + 1);
    double sum = 0;
    for (std::size_t n = 0; n <= order; ++n) {
        const double t = double(n) - middle;
        const double x = 2 * cutoff * t;
        const double sinc = t == 0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
        // r runs from -1 at the first tap to 1 at the last, the window's ends. Order 0 leaves a
        // single tap at r = 0.
        const double r = order == 0 ? 0.0 : t / middle;
        const double window = bessel_i0(beta * std::sqrt(std::max(0.0, 1 - r * r))) / window_norm;
        filter.taps[n] = 2 * cutoff * sinc * window;
        sum += filter.taps[n];
    }
    // Dividing by the sum makes the taps add up to 1, so a constant input passes unchanged.
    for (double& tap : filter.taps) tap /= sum;
    return filter;
}

}  // namespace zarvi::voice
