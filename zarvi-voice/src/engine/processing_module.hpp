#pragma once

// The audio processing module's echo canceller and noise suppressor at
// 48 000 Hz mono on its capture and render side. Its own gain control stays
// off: the capture path's gain controller follows it.
// Two implementations, one for each interface of the library: 0.3
// (processing_module_v03.cpp, Debian 12) and 1.x (processing_module_v1.cpp,
// Debian 13); the build takes the one the system has. The library's headers
// stay in those files: they are large and warn.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/voice_processor.hpp"
#include "zarvi/voice/processing.hpp"

namespace zarvi::voice {

class ProcessingModule {
public:
    static constexpr std::size_t kChunk = 480;  // 10 ms at 48 000 Hz

    explicit ProcessingModule(const Processing& settings);
    ProcessingModule(ProcessingModule&&) noexcept;
    ProcessingModule& operator=(ProcessingModule&&) noexcept;
    ~ProcessingModule();

    // One 10 ms chunk of capture, from input to output (distinct buffers of
    // kChunk samples), with the echo path delay given for this call.
    void process_capture(const float* input, float* output, std::int32_t delay_ms);
    // One 10 ms chunk of what is played (kChunk samples), read only.
    void analyze_render(const float* chunk);

    // Switches each of its parts whose own setting differs between the two;
    // a part switched on starts afresh, the others keep their state.
    void apply(const Processing& previous, const Processing& next);

    // What the canceller tells, none while it has never been on: 0.3
    // reports the median of its delay estimates and its echo return loss
    // enhancement; 1.x its current delay estimate (no median), and the
    // enhancement is measured by the module's wrapper, since 1.x's own
    // figure does not follow what its canceller removes.
    VoiceProcessor::EchoStats echo_stats();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zarvi::voice
