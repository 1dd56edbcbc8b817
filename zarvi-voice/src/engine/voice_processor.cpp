#include "engine/voice_processor.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "engine/denoiser.hpp"
#include "engine/echo_path_estimator.hpp"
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
// echo: after the echo path's delay, and then for as long as a room
// reverberates.
constexpr double kFarEndTalkingMeanSquare = 1e-6;
constexpr std::int32_t kEchoTailMs = 500;
constexpr std::int32_t kHalfMs = 10;

// The canceller is given a delay this much shorter than the echo path's:
// its filter reaches about 100 ms past the delay it is given but not before
// it, so an echo that comes a little early is lost while one that comes
// later is still cancelled.
constexpr std::int32_t kCancellerLeadMs = 30;

// NaN and infinite samples count as silence: one of them would otherwise
// stay in the echo path's running sums for good.
double half_mean_square(std::span<const float> samples) {
    double sum = 0;
    for (float sample : samples) {
        if (std::isfinite(sample)) sum += double(sample) * sample;
    }
    return sum / double(samples.size());
}

GainController::FarEnd far_end_state(bool playing, const EchoPathEstimator& echo_path) {
    if (!playing) return GainController::FarEnd::silent;
    return echo_path.settled() ? GainController::FarEnd::talking : GainController::FarEnd::talking_unjudged;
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
    std::int32_t far_end_echo_halves = 0;
    EchoPathEstimator echo_path;

    // The echo path's delay: measured once the envelopes tell it, until
    // then the hint.
    std::int32_t echo_path_ms() const { return echo_path.delay_ms().value_or(echo_delay_hint.value_or(0)); }
    std::int32_t canceller_delay_ms() const { return std::max(echo_path_ms() - kCancellerLeadMs, 0); }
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
    const double captured = half_mean_square(half);
    const bool far_end_playing = impl.far_end_echo_halves > 0;
    if (far_end_playing) --impl.far_end_echo_halves;
    impl.echo_path.add_capture(captured, far_end_playing);
    impl.module.process_capture(impl.module_input.data(), half.data(), impl.canceller_delay_ms());
    if (impl.gain) {
        impl.gain->process(half, {.voice_probability = impl.previous_probability,
                                  .far_end = far_end_state(far_end_playing, impl.echo_path),
                                  .captured_mean_square = captured});
    }

    std::ranges::transform(half, impl.denoiser_input.begin(), to_denoiser);
    const float probability = impl.denoiser.process(impl.denoiser_input, impl.denoiser_output);
    impl.previous_probability = probability;

    if (impl.settings.noise_suppression == NoiseSuppression::strong) {
        std::ranges::transform(impl.denoiser_output, half.begin(), from_denoiser);
    }
    return probability;
}

void VoiceProcessor::analyze_render_chunk(std::span<const float, kHalfFrame> chunk) {
    auto& impl = *impl_;
    impl.module.analyze_render(chunk.data());
    const double played = half_mean_square(chunk);
    impl.echo_path.add_render(played);
    if (played >= kFarEndTalkingMeanSquare) impl.far_end_echo_halves = (impl.echo_path_ms() + kEchoTailMs) / kHalfMs;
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

std::optional<std::int32_t> VoiceProcessor::measured_echo_delay_ms() const { return impl_->echo_path.delay_ms(); }

std::optional<double> VoiceProcessor::gain_db() const {
    if (!impl_->gain) return std::nullopt;
    return impl_->gain->gain_db();
}

VoiceProcessor::EchoStats VoiceProcessor::echo_stats() { return impl_->module.echo_stats(); }

}  // namespace zarvi::voice
