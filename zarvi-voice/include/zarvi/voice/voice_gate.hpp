#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>

namespace zarvi::voice {

// The mute state shared by the session, the gate and the snapshot. Each flag
// is read and written on its own, with no ordering between them.
struct VoiceFlags {
    // Set by the session while the user is muted or deafened: nothing is sent.
    std::atomic<bool> muted{false};
    // The user hears nothing.
    std::atomic<bool> deafened{false};
    // Written by the gate: it is open and the user is not muted.
    std::atomic<bool> speaking{false};
};

// Decides which captured frames are sent: a frame opens the gate when it is
// clearly louder than the recent noise floor and likely holds a voice, and
// the gate stays open for 300 ms after the last such frame. It also silences
// playback while the user is deafened.
class VoiceGate {
public:
    static constexpr std::size_t kBlockFrames = 10;
    static constexpr std::size_t kBlocks = 25;
    // How far above the noise floor a frame's energy must be.
    static constexpr float kFactor = 10.0f;
    // The lowest threshold, a mean-square energy (-50 dBFS).
    static constexpr float kFloorMin = 1e-5f;
    // Frames the gate stays open after the last frame that opened it (300 ms).
    static constexpr std::uint32_t kHoldFrames = 15;
    static constexpr float kProbabilityMin = 0.5f;

    explicit VoiceGate(std::shared_ptr<VoiceFlags> flags);

    // Takes one processed 20 ms frame and its voice probability; true when
    // the frame is to be sent. Sets the speaking flag.
    bool gate_capture_frame(std::span<const float> frame, float voice_probability);

    // The engine stopped: nobody speaks through it any more.
    void end_speech();

    // Zeroes the mixed frame while the user is deafened.
    void silence_if_deafened(std::span<float> frame) const;

    const VoiceFlags& flags() const { return *flags_; }

private:
    std::shared_ptr<VoiceFlags> flags_;
    std::size_t block_index_ = 0;
    // Frames of hold left.
    std::uint32_t hold_ = 0;
    // The quietest frame energy of each of the last 25 blocks of 10 frames.
    std::array<float, kBlocks> block_minima_;
    float block_min_ = std::numeric_limits<float>::infinity();
    std::uint32_t block_frames_ = 0;
};

}  // namespace zarvi::voice
