#include "zarvi/voice/voice_gate.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace zarvi::voice {
namespace {

constexpr float kFloatInfinity = std::numeric_limits<float>::infinity();

// The smaller of two values, where a NaN loses to any number.
float min_ignoring_nan(float a, float b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return std::min(a, b);
}

float mean_square(std::span<const float> frame) {
    if (frame.empty()) return 0.0f;
    float sum = 0.0f;
    for (float sample : frame) sum += sample * sample;
    return sum / float(frame.size());
}

}  // namespace

VoiceGate::VoiceGate(std::shared_ptr<VoiceFlags> flags) : flags_(std::move(flags)) {
    block_minima_.fill(kFloatInfinity);
}

bool VoiceGate::gate_capture_frame(std::span<const float> frame, float voice_probability) {
    const float energy = mean_square(frame);
    block_min_ = min_ignoring_nan(block_min_, energy);
    if (++block_frames_ == kBlockFrames) {
        block_minima_[block_index_] = block_min_;
        block_index_ = (block_index_ + 1) % kBlocks;
        block_min_ = kFloatInfinity;
        block_frames_ = 0;
    }

    // The current block already holds this frame, so the floor never exceeds its energy.
    float floor = block_min_;
    for (float minimum : block_minima_) floor = min_ignoring_nan(floor, minimum);
    const float scaled = floor * kFactor;
    const float threshold = std::isnan(scaled) ? kFloorMin : std::max(scaled, kFloorMin);

    // Comparisons with NaN are false, so a NaN energy or probability fails.
    if (energy >= threshold && voice_probability >= kProbabilityMin) {
        hold_ = kHoldFrames;
    } else if (hold_ > 0) {
        --hold_;
    } else {
        flags_->speaking.store(false, std::memory_order_relaxed);
        return false;
    }
    const bool muted = flags_->muted.load(std::memory_order_relaxed);
    flags_->speaking.store(!muted, std::memory_order_relaxed);
    return !muted;
}

void VoiceGate::end_speech() { flags_->speaking.store(false, std::memory_order_relaxed); }

void VoiceGate::silence_if_deafened(std::span<float> frame) const {
    if (flags_->deafened.load(std::memory_order_relaxed)) std::fill(frame.begin(), frame.end(), 0.0f);
}

}  // namespace zarvi::voice
