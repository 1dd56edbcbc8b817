// The module's own gain control on the library's 1.x interface: the same
// knobs as on 0.3, in its first gain controller.
#include <api/scoped_refptr.h>
#include <modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

#include "quality/module_gain.hpp"
#include "quality/signals.hpp"

namespace zarvi::bench::quality {
namespace {

// Same values as the 0.3 build, so the two builds' rows compare like with like.
constexpr int kTargetLevelDbfs = 5;
constexpr int kCompressionGainDb = 50;

// A failure prints the call's name and code, then ends the run with exit code 1, so no result
// rests on a module that failed to set up or process.
void check(int code, const char* what) {
    if (code == webrtc::AudioProcessing::kNoError) return;
    std::fprintf(stderr, "audio processing module: %s failed with %d\n", what, code);
    std::exit(1);
}

}  // namespace

// apm is reference-counted on this interface. stream is the mono kRate format used for both input
// and output. input is a private copy of each half, so the module reads from one buffer and writes
// into another.
struct ModuleGain::Impl {
    rtc::scoped_refptr<webrtc::AudioProcessing> apm;
    webrtc::StreamConfig stream{int(kRate), 1};
    std::array<float, kHalf> input{};
};

// Initialize fixes every stream to mono kRate before ApplyConfig turns on the components. This is
// the same order as the 0.3 build, where the components are enabled one call at a time.
ModuleGain::ModuleGain() : impl_(std::make_unique<Impl>()) {
    impl_->apm = rtc::scoped_refptr<webrtc::AudioProcessing>(webrtc::AudioProcessingBuilder().Create());
    webrtc::ProcessingConfig formats;
    for (auto& stream : formats.streams) stream = impl_->stream;
    check(impl_->apm->Initialize(formats), "Initialize");
    // Starts from a fresh Config, so every field not set below keeps that type's default values.
    webrtc::AudioProcessing::Config config;
    config.noise_suppression.enabled = true;
    config.noise_suppression.level = webrtc::AudioProcessing::Config::NoiseSuppression::kLow;
    config.gain_controller1.enabled = true;
    config.gain_controller1.mode = webrtc::AudioProcessing::Config::GainController1::kAdaptiveDigital;
    config.gain_controller1.target_level_dbfs = kTargetLevelDbfs;
    config.gain_controller1.compression_gain_db = kCompressionGainDb;
    config.gain_controller1.enable_limiter = true;
    // Without an analog volume to steer, as 0.3's adaptive digital mode.
    config.gain_controller1.analog_gain_controller.enabled = false;
    // ApplyConfig returns no error code here, unlike the 0.3 setters, so check is not used.
    impl_->apm->ApplyConfig(config);
}

ModuleGain::~ModuleGain() = default;

// half must hold exactly kHalf samples. The copy fills input, and the stream config tells the
// module to read one 10 ms frame and write it back into half.
void ModuleGain::process(std::span<float> half) {
    std::ranges::copy(half, impl_->input.begin());
    const float* const inputs[] = {impl_->input.data()};
    float* const outputs[] = {half.data()};
    check(impl_->apm->ProcessStream(inputs, impl_->stream, impl_->stream, outputs), "ProcessStream");
}

}  // namespace zarvi::bench::quality
