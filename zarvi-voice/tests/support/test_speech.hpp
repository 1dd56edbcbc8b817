#pragma once

// The speech spoken at build time for the processing tests (48 000 Hz mono
// 32-bit float, peaks 6 dB below full scale), and level measures on it.

#include <cstddef>
#include <span>
#include <vector>

namespace zarvi::voice::testing {

// Cut to whole 10 ms halves; empty when the file is missing.
const std::vector<float>& test_speech();

double energy(std::span<const float> samples);
double to_db(double ratio);
// Mean-square level in dB relative to full scale.
double level_db(std::span<const float> samples);

}  // namespace zarvi::voice::testing
