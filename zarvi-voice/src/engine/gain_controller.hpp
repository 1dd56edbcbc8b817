#pragma once

// The adaptive digital gain controller of the capture path. Each 10 ms half
// it measures the incoming speech and background, chooses the gain that
// puts speech peaks the headroom below full scale without lifting the
// background above the output noise ceiling, and moves the gain it applies
// towards that at a limited pace with a smooth ramp inside the half, then
// limits the result so that no sample clips. Halves in which the near end
// is not talking aim no higher than the noise ceiling allows, and no higher
// than unity while the far end may be echoing: such halves hold background
// and what the echo canceller left, which the gain meant for speech would
// only make louder. Between the near end's words in double talk they keep
// aiming at the speech's gain for a while, so that the near end keeps it.
// The applied gain follows that aim at the same pace as for speech, so
// that neither noise nor words pump. It holds no buffers beyond its own
// fields and allocates nothing.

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

    // Whether the other side may be heard back through the microphone, and
    // whether its echo can be told from the near end's voice yet: until the
    // echo path is known and the canceller has adapted, what it leaves of
    // the echo is as loud as speech.
    enum class FarEnd { silent, talking, talking_unjudged };

    // What the chain knows of a half besides its samples.
    struct Conditions {
        // The denoiser's, for the half before (it runs after the gain);
        // speech lasts far longer than a half, so the lag costs little.
        float voice_probability = 0.0f;
        FarEnd far_end = FarEnd::silent;
        // The half as the microphone gave it, before the echo canceller.
        double captured_mean_square = 0.0;
        // Whether the microphone heard clearly more than the far end's echo
        // could bring: an echo that the canceller lost is as loud as its
        // source, and no louder.
        bool heard_over_echo = true;
    };

    // Gains one half in place. While the far end talks, what sounds like
    // speech may be its echo: it counts as the near end's only where the
    // microphone heard more than echo and the canceller took little of it,
    // and for a short while after, since the canceller cuts into the near
    // end's words.
    void process(std::span<float, kHalfFrame> half, const Conditions& conditions);

    // The gain applied at the end of the last half.
    double gain_db() const { return gain_db_; }
    // Whether the last half counted as the near end's speech.
    bool near_end_talked() const { return talked_; }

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

    double speech_target_db() const;
    // Also counts down the hold of double talk.
    bool near_end_talking(double mean_square, const Conditions& conditions);

    // What the microphone heard and what the echo canceller left of it,
    // smoothed mean squares.
    struct EchoRemoval {
        double heard = 0.0;
        double left = 0.0;
    };

    SpeechLevel speech_level_;
    // Halves left in which the near end still counts as talking over the
    // far end's echo since it was last heard doing so.
    int double_talk_halves_ = 0;
    // Halves left in which the near end counts as present in double talk,
    // between the parts of its words that the canceller let through.
    int near_end_present_halves_ = 0;
    EchoRemoval removal_;
    NoiseFloor noise_floor_;
    PeakLimiter limiter_;
    double gain_db_ = kInitialGainDb;
    bool talked_ = false;
};

}  // namespace zarvi::voice
