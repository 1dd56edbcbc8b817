#pragma once

// The audio processing module's echo canceller and noise suppressor at
// 48 000 Hz mono on its capture and render side. Its own gain control stays
// off: the capture path's gain controller follows it.
// The library's headers stay in the .cpp: they are large and warn.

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

    // This version reports the median of its delay estimates but no single
    // current estimate, so delay_ms stays none.
    VoiceProcessor::EchoStats echo_stats();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zarvi::voice
