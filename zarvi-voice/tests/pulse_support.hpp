#pragma once

// Tests against the private PulseAudio server of scripts/pulse-test-server:
// sinks "speaker" and "micfeed", source "mic" fed by "micfeed".

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zarvi/base/error.hpp"
#include "zarvi/base/sample_ring.hpp"

namespace zarvi::voice::pulse {

inline constexpr std::uint32_t kRate = 48000;

// Why the private server is missing, or nothing when it is there.
std::optional<std::string> unavailable_reason();

// Runs a shell command against the server and gives its standard output.
base::Result<std::string> run(const std::string& command);

// Unloads the module whose arguments contain `argument`, removing its device.
base::Result<void> unload_module_with(std::string_view argument);

// Stops the server, returning once it no longer answers; `start_server`
// starts it again with the devices it started with, as a package upgrade
// does, returning once it answers.
base::Result<void> stop_server();
base::Result<void> start_server();

// Plays mono samples at 48 kHz into a sink; returns once they have played.
base::Result<void> play_into(std::string_view sink, std::span<const float> samples);

// Records `count` mono samples at 48 kHz from a source.
base::Result<std::vector<float>> record_from(std::string_view source, std::size_t count);

// A sine of the given frequency and amplitude at 48 kHz.
std::vector<float> tone(double frequency, float amplitude, std::chrono::milliseconds length);

// Everything the capture ring gives during `length`.
std::vector<float> collect(base::SampleConsumer& consumer, std::chrono::milliseconds length);

struct ToneMeasure {
    double rms = 0;
    double frequency = 0;  // from the periods between zero crossings
};

// The loudest stretch of `window` samples; glitches elsewhere do not matter.
ToneMeasure loudest_window(std::span<const float> samples, std::size_t window);

}  // namespace zarvi::voice::pulse
