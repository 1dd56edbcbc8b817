#pragma once

// The mouth-to-ear delay of each talk spurt, measured on the audio itself:
// the recording's left channel is what was said, its right channel what the
// other member heard.

#include <span>
#include <vector>

namespace zarvi::bench {

// One delay in milliseconds per talk spurt that could be aligned: the lag at
// which the heard envelope best matches the spoken one.
std::vector<double> spurt_delays_ms(std::span<const float> stereo);

}  // namespace zarvi::bench
