#include "engine/voice_processor.hpp"

#include <algorithm>
#include <array>

#include "engine/denoiser.hpp"
#include "engine/gain_controller.hpp"
#include "engine/processing_module.hpp"

namespace zarvi::voice {
namespace {

// The denoiser works in the 16-bit range; the rest of the path in ±1.
constexpr float kToDenoiser = 32768.0f;
constexpr float kFromDenoiser = 1.0f / 32768.0f;

// Samples past full scale reach the denoiser as full scale, as from a
// 16-bit source: far larger ones overflow its energies into NaN, which then
// stays in its recurrent state and spoils all its later output.
float to_denoiser(float sample) { return std::clamp(sample, -1.0f, 1.0f) * kToDenoiser; }

float from_denoiser(float sample) { return std::clamp(sample * kFromDenoiser, -1.0f, 1.0f); }

// Played audio above this mean-square level (-60 dBFS) may come back as
// echo for as long as the longest echo path the canceller is told of.
constexpr double kFarEndTalkingMeanSquare = 1e-6;
constexpr std::uint32_t kFarEndEchoHalves = 50;  // 500 ms

bool far_end_talking(std::span<const float> chunk) {
    double sum = 0;
    for (float sample : chunk) sum += double(sample) * sample;
    return sum >= kFarEndTalkingMeanSquare * double(chunk.size());
}

static_assert(VoiceProcessor::kHalfFrame == ProcessingModule::kChunk);
static_assert(VoiceProcessor::kHalfFrame == Denoiser::kFrame);
static_assert(VoiceProcessor::kHalfFrame == GainController::kHalfFrame);

}  // namespace

struct VoiceProcessor::Impl {
    explicit Impl(const Processing& initial) : settings(initial), module(initial) {
        if (initial.auto_gain) gain.emplace();
    }

    Processing settings;
    std::optional<std::int32_t> echo_delay_hint;
    ProcessingModule module;
    std::optional<GainController> gain;
    Denoiser denoiser;
    // The gain controller's speech detection uses the denoiser's verdict on
    // the half before, since the denoiser runs after the gain.
    float previous_probability = 0.0f;
    // Halves left in which echo of what was played may still arrive.
    std::uint32_t far_end_echo_halves = 0;
    std::array<float, kHalfFrame> module_input{};
    std::array<float, kHalfFrame> denoiser_input{};
    std::array<float, kHalfFrame> denoiser_output{};
};

VoiceProcessor::VoiceProcessor(const Processing& settings) : impl_(std::make_unique<Impl>(settings)) {}
VoiceProcessor::VoiceProcessor(VoiceProcessor&&) noexcept = default;
VoiceProcessor& VoiceProcessor::operator=(VoiceProcessor&&) noexcept = default;
VoiceProcessor::~VoiceProcessor() = default;

float VoiceProcessor::process_capture_half(std::span<float, kHalfFrame> half) {
    auto& impl = *impl_;
    std::ranges::copy(half, impl.module_input.begin());
    impl.module.process_capture(impl.module_input.data(), half.data(), impl.echo_delay_hint.value_or(0));
    const auto far_end =
        impl.far_end_echo_halves > 0 ? GainController::FarEnd::talking : GainController::FarEnd::silent;
    if (impl.far_end_echo_halves > 0) --impl.far_end_echo_halves;
    if (impl.gain) impl.gain->process(half, impl.previous_probability, far_end);

    std::ranges::transform(half, impl.denoiser_input.begin(), to_denoiser);
    const float probability = impl.denoiser.process(impl.denoiser_input, impl.denoiser_output);
    impl.previous_probability = probability;

    if (impl.settings.noise_suppression == NoiseSuppression::strong) {
        std::ranges::transform(impl.denoiser_output, half.begin(), from_denoiser);
    }
    return probability;
}

void VoiceProcessor::analyze_render_chunk(std::span<const float, kHalfFrame> chunk) {
    impl_->module.analyze_render(chunk.data());
    if (far_end_talking(chunk)) impl_->far_end_echo_halves = kFarEndEchoHalves;
}

void VoiceProcessor::update(const Processing& settings) {
    impl_->module.apply(impl_->settings, settings);
    if (settings.auto_gain != impl_->settings.auto_gain) {
        if (settings.auto_gain) {
            impl_->gain.emplace();
        } else {
            impl_->gain.reset();
        }
    }
    impl_->settings = settings;
}

const Processing& VoiceProcessor::settings() const { return impl_->settings; }

void VoiceProcessor::set_echo_delay_hint(std::int32_t ms) { impl_->echo_delay_hint = ms; }

std::optional<std::int32_t> VoiceProcessor::echo_delay_hint() const { return impl_->echo_delay_hint; }

std::optional<double> VoiceProcessor::gain_db() const {
    if (!impl_->gain) return std::nullopt;
    return impl_->gain->gain_db();
}

VoiceProcessor::EchoStats VoiceProcessor::echo_stats() { return impl_->module.echo_stats(); }

}  // namespace zarvi::voice
