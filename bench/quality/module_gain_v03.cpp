// The module's own gain control on the library's 0.3 interface.
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "quality/module_gain.hpp"
#include "quality/signals.hpp"

namespace zarvi::bench::quality {
namespace {

// Shared with the 1.x build, so both builds run the module with the same target and compression
// settings.
constexpr int kTargetLevelDbfs = 5;
constexpr int kCompressionGainDb = 50;

// Any failing setup or processing call prints the call's name and code, then ends the whole run
// with exit code 1, so no figures come from a half-configured module.
void check(int code, const char* what) {
    if (code == webrtc::AudioProcessing::kNoError) return;
    std::fprintf(stderr, "audio processing module: %s failed with %d\n", what, code);
    std::exit(1);
}

}  // namespace

// stream describes one mono channel at kRate and serves as both input and output format. input
// holds a copy of the half, so the module reads from its own buffer while it writes into the
// caller's span.
struct ModuleGain::Impl {
    std::unique_ptr<webrtc::AudioProcessing> apm;
    webrtc::StreamConfig stream{int(kRate), 1};
    std::array<float, kHalf> input{};
};

// Initialize runs before any component is configured. Every stream in the processing config
// (capture and reverse, in and out) gets the same mono kRate format.
ModuleGain::ModuleGain() : impl_(std::make_unique<Impl>()) {
    webrtc::Config config;
    // On by default, and it turns the adaptive digital mode silently analog.
    config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
    impl_->apm.reset(webrtc::AudioProcessing::Create(config));
    auto& apm = *impl_->apm;
    webrtc::ProcessingConfig formats;
    for (auto& stream : formats.streams) stream = impl_->stream;
    check(apm.Initialize(formats), "Initialize");
    check(apm.noise_suppression()->set_level(webrtc::NoiseSuppression::kLow), "set_level");
    check(apm.noise_suppression()->Enable(true), "enable noise suppression");
    auto* gain = apm.gain_control();
    check(gain->set_mode(webrtc::GainControl::kAdaptiveDigital), "set_mode");
    check(gain->set_target_level_dbfs(kTargetLevelDbfs), "set_target_level_dbfs");
    check(gain->set_compression_gain_db(kCompressionGainDb), "set_compression_gain_db");
    check(gain->enable_limiter(true), "enable_limiter");
    check(gain->Enable(true), "enable gain control");
}

ModuleGain::~ModuleGain() = default;

// half must hold exactly kHalf samples. The copy fills input, and the stream config fixes the
// frame length the module reads and writes.
void ModuleGain::process(std::span<float> half) {
    std::ranges::copy(half, impl_->input.begin());
    const float* const inputs[] = {impl_->input.data()};
    float* const outputs[] = {half.data()};
    check(impl_->apm->ProcessStream(inputs, impl_->stream, impl_->stream, outputs), "ProcessStream");
}

}  // namespace zarvi::bench::quality
