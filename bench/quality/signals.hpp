#pragma once

// Test signals for the quality table and the measures taken on them: mono
// 48 kHz float audio cut in 10 ms halves.

#include <cstddef>
#include <string>
#include <vector>

namespace zarvi::bench::quality {

inline constexpr std::size_t kRate = 48000;
inline constexpr std::size_t kHalf = 480;

using Signal = std::vector<float>;

// A raw 32-bit float file, cut to whole halves; fatal when it cannot be read.
Signal load(const std::string& path);

// `source` repeated to `samples` long, scaled so that its peak is `peak_dbfs`.
Signal looped_at_peak(const Signal& source, std::size_t samples, double peak_dbfs);

double to_db(double power);
double peak_dbfs(const Signal& signal);

// The mean power of the halves in [first, last) (counted in halves) that
// `active` marks; all of them when `active` is empty.
double mean_power(const Signal& signal, std::size_t first, std::size_t last, const std::vector<bool>& active = {});

// The halves where clean speech is sounding: within 30 dB of its loudest half.
std::vector<bool> active_halves(const Signal& clean);

// The halves of [first, last) in a range of halves.
std::vector<bool> halves_between(std::size_t count, std::size_t first, std::size_t last);

// The level that a tenth of the active halves' peaks reach or pass, in dBFS.
double speech_peak_dbfs(const Signal& signal, std::size_t first, std::size_t last, const std::vector<bool>& active);

// The correlation of `processed` with `clean` over the active halves, at
// the lag (0 to 50 ms) where it is largest: processing delays the signal.
double correlation(const Signal& clean, const Signal& processed, const std::vector<bool>& active);

}  // namespace zarvi::bench::quality
