/*
 * Owns one rnnoise state. The constructor stops the program if the state cannot be made or the
 * library's frame size is not kFrame; moves hand the state over, and the destructor frees it.
 */
#include "engine/denoiser.hpp"

#include <rnnoise.h>

#include <utility>

#include "zarvi/base/fatal.hpp"

namespace zarvi::voice {

Denoiser::Denoiser() : state_(rnnoise_create(nullptr)) {
    if (state_ == nullptr) base::fatal("rnnoise_create gave no denoiser");
    if (rnnoise_get_frame_size() != int(kFrame)) base::fatal("the denoiser's frame size is not 480 samples");
}

Denoiser::Denoiser(Denoiser&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}

Denoiser& Denoiser::operator=(Denoiser&& other) noexcept {
    // The swap gives this object's old state to other, whose destructor frees it.
    std::swap(state_, other.state_);
    return *this;
}

Denoiser::~Denoiser() {
    if (state_ != nullptr) rnnoise_destroy(state_);
}

float Denoiser::process(std::span<const float, kFrame> input, std::span<float, kFrame> output) {
    return rnnoise_process_frame(state_, output.data(), input.data());
}

}  // namespace zarvi::voice
