#pragma once

// The processing module's own gain control as the capture path used it
// before it had a controller of its own: adaptive digital mode, target 5 dB
// below full scale, 50 dB of compression gain, limiter on, after the
// module's mildest noise suppression. Kept here only to compare with.

#include <memory>
#include <span>

namespace zarvi::bench::quality {

class ModuleGain {
public:
    ModuleGain();
    ~ModuleGain();
    ModuleGain(const ModuleGain&) = delete;
    ModuleGain& operator=(const ModuleGain&) = delete;

    // One 10 ms half, in place.
    void process(std::span<float> half);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zarvi::bench::quality
