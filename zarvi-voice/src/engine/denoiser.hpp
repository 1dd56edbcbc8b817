#pragma once

// The recurrent-network denoiser: 480-sample frames at 48 000 Hz in the
// 16-bit range, giving the denoised frame and a voice probability.

#include <cstddef>
#include <span>

struct DenoiseState;

namespace zarvi::voice {

class Denoiser {
public:
    static constexpr std::size_t kFrame = 480;

    Denoiser();
    Denoiser(Denoiser&& other) noexcept;
    Denoiser& operator=(Denoiser&& other) noexcept;
    ~Denoiser();

    // Samples in and out are in the 16-bit range (±32768), not ±1.
    float process(std::span<const float, kFrame> input, std::span<float, kFrame> output);

private:
    DenoiseState* state_ = nullptr;
};

}  // namespace zarvi::voice
