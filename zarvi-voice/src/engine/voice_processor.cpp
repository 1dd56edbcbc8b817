#include "engine/voice_processor.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "engine/canceller_convergence.hpp"
#include "engine/denoiser.hpp"
#include "engine/echo_level.hpp"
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
// An echo this far past the delay the canceller was given is still within
// its filter: a path that moves inside this span leaves the canceller's
// delay alone, since each new delay makes it adapt from the start.
constexpr std::int32_t kCoveredFromMs = 10;
constexpr std::int32_t kCoveredToMs = 80;

// NaN and infinite samples count as silence: one of them would otherwise
// stay in the echo path's running sums for good.
double half_mean_square(std::span<const float> samples) {
    double sum = 0;
    for (float sample : samples) {
        if (std::isfinite(sample)) sum += double(sample) * sample;
    }
    return sum / double(samples.size());
}

// The far end's echo can be told from the near end's voice once the path
// is measured (or known to bring no echo) and the canceller has converged
// on it.
GainController::FarEnd far_end_state(bool playing, const EchoPathEstimator& echo_path,
                                     const CancellerConvergence& convergence) {
    if (!playing) return GainController::FarEnd::silent;
    const bool judged = echo_path.settled() && (!echo_path.delay_ms() || convergence.converged());
    return judged ? GainController::FarEnd::talking : GainController::FarEnd::talking_unjudged;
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
    EchoLevel echo_level;
    CancellerConvergence convergence;
    // What the canceller was last given, and the measure it came from.
    std::optional<std::int32_t> canceller_delay_ms;
    std::optional<std::int32_t> measured_path_ms;

    // The echo path's delay: measured once the envelopes tell it, until
    // then the hint.
    std::int32_t echo_path_ms() const { return echo_path.delay_ms().value_or(echo_delay_hint.value_or(0)); }

    // Gives the canceller a new delay only where the path left the span it
    // covers; a new measure or delay means the canceller adapts again.
    std::int32_t follow_echo_path() {
        const std::int32_t path = echo_path_ms();
        const bool covered = canceller_delay_ms &&
                             (path >= *canceller_delay_ms + kCoveredFromMs || *canceller_delay_ms == 0) &&
                             path <= *canceller_delay_ms + kCoveredToMs;
        if (!covered) {
            const std::int32_t delay = std::max(path - kCancellerLeadMs, 0);
            if (canceller_delay_ms && delay != *canceller_delay_ms) convergence.path_moved();
            canceller_delay_ms = delay;
        }
        if (echo_path.delay_ms() != measured_path_ms) {
            measured_path_ms = echo_path.delay_ms();
            convergence.path_moved();
        }
        return *canceller_delay_ms;
    }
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
    impl.module.process_capture(impl.module_input.data(), half.data(), impl.follow_echo_path());
    const double left = half_mean_square(half);
    const std::int32_t path_ms = impl.echo_path_ms();
    const bool over_echo = !far_end_playing || !impl.echo_path.delay_ms() ||
                           impl.echo_level.heard_over_echo(captured, path_ms).value_or(false);
    if (impl.gain) {
        impl.gain->process(half, {.voice_probability = impl.previous_probability,
                                  .far_end = far_end_state(far_end_playing, impl.echo_path, impl.convergence),
                                  .captured_mean_square = captured,
                                  .heard_over_echo = over_echo});
    }
    if (far_end_playing) {
        impl.echo_level.add_capture(captured, left, path_ms);
        // Only a half that held more than echo is the near end's: one held
        // over from the near end's last word tells how well echo is taken.
        impl.convergence.add_far_end_half(captured, left, over_echo && impl.gain && impl.gain->near_end_talked());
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
    impl.echo_level.add_render(played);
    if (played >= kFarEndTalkingMeanSquare) impl.far_end_echo_halves = (impl.echo_path_ms() + kEchoTailMs) / kHalfMs;
}

void VoiceProcessor::note_lost_capture() {
    impl_->echo_path.note_glitch();
    impl_->convergence.path_moved();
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
