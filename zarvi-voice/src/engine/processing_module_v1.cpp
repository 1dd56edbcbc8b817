// The processing module on the library's 1.x interface (Debian 13: 1.3).
// Built as C++20 and outside the unity batches: under C++23 clang rejects
// the library's own header (a unique_ptr of a type it declares only later).
#include <api/scoped_refptr.h>
#include <modules/audio_processing/include/audio_processing.h>

#include <string>

#include "engine/echo_reduction_reading.hpp"
#include "engine/processing_module.hpp"
#include "engine/processing_module_parts.hpp"
#include "zarvi/base/fatal.hpp"

namespace zarvi::voice {
namespace {

using ModuleConfig = webrtc::AudioProcessing::Config;

// The settings as the module's configuration. The suppressor runs at its
// mildest level; both of the module's gain controllers stay off, since the
// capture path's own controller follows it. The residual echo detector is
// off: nothing reads its figures.
ModuleConfig module_config(const Processing& settings) {
    ModuleConfig config;
    config.echo_canceller.enabled = settings.echo_cancellation;
    config.noise_suppression.enabled = uses_module_suppressor(settings);
    config.noise_suppression.level = ModuleConfig::NoiseSuppression::kLow;
    config.gain_controller1.enabled = false;
    config.gain_controller2.enabled = false;
    config.residual_echo_detector.enabled = false;
    return config;
}

}  // namespace

struct ProcessingModule::Impl {
    rtc::scoped_refptr<webrtc::AudioProcessing> apm;
    webrtc::StreamConfig stream{kModuleRate, 1};
    bool echo_on = false;
    bool echo_was_on = false;
    // This version's canceller estimates the echo path's delay itself, and
    // its own echo return loss enhancement stays near 6 dB whatever it
    // removes: the reduction is measured here instead.
    EchoReductionReading reduction;
};

ProcessingModule::ProcessingModule(const Processing& settings) : impl_(std::make_unique<Impl>()) {
    impl_->apm = rtc::scoped_refptr<webrtc::AudioProcessing>(webrtc::AudioProcessingBuilder().Create());
    if (!impl_->apm) base::fatal("the audio processing module could not be created");
    auto& apm = *impl_->apm;
    webrtc::ProcessingConfig formats;
    for (auto& stream : formats.streams) stream = impl_->stream;
    if (const int code = apm.Initialize(formats); code != webrtc::AudioProcessing::kNoError) {
        base::fatal("audio processing module: Initialize failed with " + std::to_string(code));
    }
    apm.ApplyConfig(module_config(settings));
    impl_->echo_on = settings.echo_cancellation;
    impl_->echo_was_on = settings.echo_cancellation;
}

ProcessingModule::ProcessingModule(ProcessingModule&&) noexcept = default;
ProcessingModule& ProcessingModule::operator=(ProcessingModule&&) noexcept = default;
ProcessingModule::~ProcessingModule() = default;

void ProcessingModule::process_capture(const float* input, float* output, std::int32_t delay_ms) {
    auto& impl = *impl_;
    // Still required before every chunk, though the canceller finds the
    // delay itself.
    impl.apm->set_stream_delay_ms(delay_ms);
    const float* const inputs[] = {input};
    float* const outputs[] = {output};
    // A refused chunk leaves the output unwritten; the engine copes with a
    // chunk that passes unprocessed, so there is nothing more to do.
    (void)impl.apm->ProcessStream(inputs, impl.stream, impl.stream, outputs);
    silence_non_finite(std::span(output, kChunk));
    if (impl.echo_on) impl.reduction.add_capture(std::span(input, kChunk), std::span(output, kChunk), delay_ms);
}

void ProcessingModule::analyze_render(const float* chunk) {
    const float* const chunks[] = {chunk};
    (void)impl_->apm->AnalyzeReverseStream(chunks, impl_->stream);
    if (impl_->echo_on) impl_->reduction.add_render(std::span(chunk, kChunk));
}

void ProcessingModule::apply(const Processing& previous, const Processing& next) {
    // The module rebuilds only the parts whose configuration changed.
    impl_->apm->ApplyConfig(module_config(next));
    if (next.echo_cancellation != previous.echo_cancellation) impl_->reduction.reset();
    impl_->echo_on = next.echo_cancellation;
    impl_->echo_was_on = impl_->echo_was_on || next.echo_cancellation;
}

VoiceProcessor::EchoStats ProcessingModule::echo_stats() {
    VoiceProcessor::EchoStats stats;
    if (!impl_->echo_was_on) return stats;
    const webrtc::AudioProcessingStats reported = impl_->apm->GetStatistics();
    if (reported.delay_median_ms) stats.median_delay_ms = *reported.delay_median_ms;
    if (reported.delay_ms) stats.delay_ms = *reported.delay_ms;
    if (impl_->echo_on) stats.erle_db = impl_->reduction.reduction_db();
    return stats;
}

}  // namespace zarvi::voice
