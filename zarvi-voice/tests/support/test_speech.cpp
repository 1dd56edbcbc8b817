/*
 * Loads the build-time speech once, as raw floats, and gives level measures for the processing
 * tests.
 */
#include "support/test_speech.hpp"

#include <cmath>
#include <cstdio>

namespace zarvi::voice::testing {

namespace {
// Samples per half, the unit the loaded speech is cut to.
constexpr std::size_t kHalf = 480;
}

const std::vector<float>& test_speech() {
    // Built on the first call and kept for the life of the process.
    static const std::vector<float> samples = [] {
        std::vector<float> loaded;
        std::FILE* file = std::fopen(ZARVI_TEST_SPEECH, "rb");
        if (file == nullptr) return loaded;
        float sample = 0;
        while (std::fread(&sample, sizeof sample, 1, file) == 1) loaded.push_back(sample);
        std::fclose(file);
        // Drops a trailing partial half: 1000 samples become 960.
        loaded.resize(loaded.size() / kHalf * kHalf);
        return loaded;
    }();
    return samples;
}

double energy(std::span<const float> samples) {
    double sum = 0;
    for (float sample : samples) sum += double(sample) * sample;
    return sum;
}

// The tiny offset keeps the logarithm finite for silence: a ratio of 0 gives -300 dB.
double to_db(double ratio) { return 10.0 * std::log10(ratio + 1e-30); }

double level_db(std::span<const float> samples) { return to_db(energy(samples) / double(samples.size())); }

}  // namespace zarvi::voice::testing
