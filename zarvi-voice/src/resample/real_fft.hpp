#pragma once

#include <complex>
#include <cstddef>
#include <memory>
#include <span>

struct fftwf_plan_s;

namespace zarvi::voice {

// A real FFT of one fixed size on buffers of its own. It is planned once,
// when it is made, so that running it never allocates (which holds for every
// size, prime factors such as the 7 of 44 100 Hz included).
class RealFft {
public:
    enum class Direction { Forward, Inverse };

    // A transform of `size` real samples and size / 2 + 1 bins; an even size.
    RealFft(std::size_t size, Direction direction);

    // Forward: from time() into spectrum(). Inverse: from spectrum() into
    // time(), without the 1/size scale, and spectrum() is left undefined.
    void run();

    std::span<float> time() { return {time_.get(), size_}; }
    std::span<std::complex<float>> spectrum() { return {spectrum_.get(), size_ / 2 + 1}; }

private:
    struct BufferFree {
        void operator()(void* p) const;
    };
    struct PlanFree {
        void operator()(fftwf_plan_s* plan) const;
    };

    std::size_t size_ = 0;
    std::unique_ptr<float[], BufferFree> time_;
    std::unique_ptr<std::complex<float>[], BufferFree> spectrum_;
    std::unique_ptr<fftwf_plan_s, PlanFree> plan_;
};

}  // namespace zarvi::voice
