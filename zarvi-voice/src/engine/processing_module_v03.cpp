// The processing module on the library's 0.3 interface (Debian 12).
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <memory>
#include <optional>
#include <string>

#include "engine/processing_module.hpp"
#include "engine/processing_module_parts.hpp"
#include "zarvi/base/fatal.hpp"

namespace zarvi::voice {
namespace {

// The module's statistics give this for "not measured yet"; when the echo is
// cancelled completely its enhancement can come out even lower (the
// logarithm of zero), which is no measurement either.
constexpr int kMetricUnavailable = -100;

void check(int code, const char* what) {
    if (code != webrtc::AudioProcessing::kNoError) {
        base::fatal(std::string("audio processing module: ") + what + " failed with " + std::to_string(code));
    }
}

// The settings as the module's parts: each part whose own setting differs
// from `previous` (every part when there is none) is switched. Enabling a
// part that was off initialises that part alone; the others keep their
// adaptation. The suppressor runs at its mildest level; the module's gain
// control stays off, since the capture path's own controller follows it.
void switch_parts(webrtc::AudioProcessing& apm, const std::optional<Processing>& previous, const Processing& next) {
    if (!previous || previous->echo_cancellation != next.echo_cancellation) {
        check(apm.echo_cancellation()->Enable(next.echo_cancellation), "enable echo cancellation");
    }
    if (!previous || uses_module_suppressor(*previous) != uses_module_suppressor(next)) {
        check(apm.noise_suppression()->Enable(uses_module_suppressor(next)), "enable noise suppression");
    }
}

}  // namespace

struct ProcessingModule::Impl {
    std::unique_ptr<webrtc::AudioProcessing> apm;
    webrtc::StreamConfig stream{kModuleRate, 1};
    bool echo_was_on = false;
};

ProcessingModule::ProcessingModule(const Processing& settings) : impl_(std::make_unique<Impl>()) {
    webrtc::Config config;
    // On by default; it would let the module steer an analog gain.
    config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
    // The extended filter covers about 100 ms of echo path past the delay it
    // is given, so a delay a little short of the real one still cancels.
    // The canceller's own delay search stays off: it starts only after 15 s
    // of audio, and then moves a well-aligned filter off a long path for
    // seconds; the capture path measures the delay itself instead.
    config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(false));
    config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
    impl_->apm.reset(webrtc::AudioProcessing::Create(config));
    if (!impl_->apm) base::fatal("the audio processing module could not be created");
    auto& apm = *impl_->apm;

    webrtc::ProcessingConfig formats;
    for (auto& stream : formats.streams) stream = impl_->stream;
    check(apm.Initialize(formats), "Initialize");

    auto* echo = apm.echo_cancellation();
    check(echo->enable_metrics(true), "enable_metrics");
    check(echo->enable_delay_logging(true), "enable_delay_logging");
    check(apm.noise_suppression()->set_level(webrtc::NoiseSuppression::kLow), "set_level");
    check(apm.gain_control()->Enable(false), "disable gain control");
    switch_parts(apm, std::nullopt, settings);
    impl_->echo_was_on = settings.echo_cancellation;
}

ProcessingModule::ProcessingModule(ProcessingModule&&) noexcept = default;
ProcessingModule& ProcessingModule::operator=(ProcessingModule&&) noexcept = default;
ProcessingModule::~ProcessingModule() = default;

void ProcessingModule::process_capture(const float* input, float* output, std::int32_t delay_ms) {
    auto& apm = *impl_->apm;
    // Without a delay for this very call the echo canceller refuses to run.
    // A value out of its range is clamped and only warned about.
    apm.set_stream_delay_ms(delay_ms);
    const float* const inputs[] = {input};
    float* const outputs[] = {output};
    // A refused chunk leaves the output unwritten; the engine copes with a
    // chunk that passes unprocessed, so there is nothing more to do.
    (void)apm.ProcessStream(inputs, impl_->stream, impl_->stream, outputs);
    // The module passes NaN input through when all its parts are off, and
    // its noise suppressor, switched on while the echo canceller runs, gives
    // NaN for a few chunks of near silence.
    silence_non_finite(std::span(output, kChunk));
}

void ProcessingModule::analyze_render(const float* chunk) {
    const float* const chunks[] = {chunk};
    (void)impl_->apm->AnalyzeReverseStream(chunks, kChunk, kModuleRate, webrtc::AudioProcessing::kMono);
}

void ProcessingModule::apply(const Processing& previous, const Processing& next) {
    switch_parts(*impl_->apm, previous, next);
    impl_->echo_was_on = impl_->echo_was_on || next.echo_cancellation;
}

VoiceProcessor::EchoStats ProcessingModule::echo_stats() {
    VoiceProcessor::EchoStats stats;
    if (!impl_->echo_was_on) return stats;
    auto* echo = impl_->apm->echo_cancellation();
    int median = 0;
    int deviation = 0;
    float poor_fraction = 0;
    if (echo->GetDelayMetrics(&median, &deviation, &poor_fraction) == webrtc::AudioProcessing::kNoError &&
        median >= 0) {
        stats.median_delay_ms = median;
    }
    webrtc::EchoCancellation::Metrics metrics{};
    if (echo->GetMetrics(&metrics) == webrtc::AudioProcessing::kNoError &&
        metrics.echo_return_loss_enhancement.instant > kMetricUnavailable) {
        stats.erle_db = metrics.echo_return_loss_enhancement.instant;
    }
    return stats;
}

}  // namespace zarvi::voice
