#pragma once

// The adaptive digital gain controller of the capture path. Each 10 ms half
// it measures the incoming speech and background, chooses the gain that
// puts speech peaks the headroom below full scale without lifting the
// background above the output noise ceiling, moves towards that gain at a
// limited pace with a smooth ramp inside the half, and limits the result so
// that no sample clips. It holds no buffers beyond its own fields and
// allocates nothing.

#include <array>
#include <cstddef>
#include <optional>
#include <span>

#include "engine/peak_limiter.hpp"

namespace zarvi::voice {

class GainController {
public:
    static constexpr std::size_t kHalfFrame = 480;  // 10 ms at 48 000 Hz

    static constexpr double kHeadroomDb = 5.0;
    static constexpr double kMaxGainDb = 50.0;
    static constexpr double kInitialGainDb = 15.0;
    static constexpr double kMaxGainChangeDbPerSecond = 6.0;
    static constexpr double kMaxOutputNoiseDbfs = -50.0;

    // Whether the other side may be heard back through the microphone.
    enum class FarEnd { silent, talking };

    // Gains one half in place. `voice_probability` belongs to the half
    // before (the denoiser runs after the gain); speech lasts far longer
    // than a half, so the one-half lag costs nothing. While the far end
    // talks, what sounds like speech may be its echo, so the speech level
    // is not learned from it.
    void process(std::span<float, kHalfFrame> half, float voice_probability, FarEnd far_end);

    // The gain applied at the end of the last half.
    double gain_db() const { return gain_db_; }

private:
    // The typical peak of speech halves: quick to rise with louder speech,
    // slow to fall in the quieter parts of a sentence.
    class SpeechLevel {
    public:
        void add(double peak_dbfs);
        std::optional<double> dbfs() const { return level_dbfs_; }

    private:
        std::optional<double> level_dbfs_;
    };

    // The background's level: the quietest smoothed half energy of the
    // last two seconds, whatever the halves hold, so a steady hum counts
    // as background even where the voice detector mistakes it for speech.
    class NoiseFloor {
    public:
        static constexpr std::size_t kBlockHalves = 20;  // 200 ms
        static constexpr std::size_t kBlocks = 10;       // 2 s

        NoiseFloor();
        void add(double mean_square);
        double dbfs() const;

    private:
        std::optional<double> smoothed_;
        std::array<double, kBlocks> block_minima_;
        double block_min_;
        std::size_t block_index_ = 0;
        std::size_t block_halves_ = 0;
    };

    double target_gain_db() const;

    SpeechLevel speech_level_;
    NoiseFloor noise_floor_;
    PeakLimiter limiter_;
    double gain_db_ = kInitialGainDb;
};

}  // namespace zarvi::voice
