#include "resample/real_fft.hpp"

#include <fftw3.h>

#include <algorithm>
#include <mutex>
#include <string>

#include "zarvi/base/fatal.hpp"

namespace zarvi::voice {
namespace {

// FFTW's planner is one process-wide object; only running a plan may happen
// on several threads at once.
std::mutex& planner_mutex() {
    static std::mutex mutex;
    return mutex;
}

template <typename T>
T* allocate(std::size_t count) {
    void* p = fftwf_malloc(sizeof(T) * count);
    if (p == nullptr) base::fatal("out of memory for an FFT buffer of " + std::to_string(count) + " values");
    return static_cast<T*>(p);
}

}  // namespace

void RealFft::BufferFree::operator()(void* p) const { fftwf_free(p); }

void RealFft::PlanFree::operator()(fftwf_plan_s* plan) const {
    const std::lock_guard lock(planner_mutex());
    fftwf_destroy_plan(plan);
}

RealFft::RealFft(std::size_t size, Direction direction)
    : size_(size), time_(allocate<float>(size)), spectrum_(allocate<std::complex<float>>(size / 2 + 1)) {
    std::fill_n(time_.get(), size, 0.0f);
    std::fill_n(spectrum_.get(), size / 2 + 1, std::complex<float>{});
    auto* bins = reinterpret_cast<fftwf_complex*>(spectrum_.get());
    // Estimated plans: building one neither measures nor touches the buffers,
    // and the same sizes always get the same plan.
    const std::lock_guard lock(planner_mutex());
    fftwf_plan plan = direction == Direction::Forward
                          ? fftwf_plan_dft_r2c_1d(int(size), time_.get(), bins, FFTW_ESTIMATE)
                          : fftwf_plan_dft_c2r_1d(int(size), bins, time_.get(), FFTW_ESTIMATE);
    if (plan == nullptr) base::fatal("cannot plan an FFT of " + std::to_string(size) + " points");
    plan_.reset(plan);
}

void RealFft::run() { fftwf_execute(plan_.get()); }

}  // namespace zarvi::voice
