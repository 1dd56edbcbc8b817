/*
 * Reads the audio processing settings from JSON values and returns any error as text instead of
 * throwing. A noise mode is accepted either as a bare name or as a one-key map whose value is
 * null. Processing is accepted either as an array of three elements in field order or as an object
 * with its three named fields.
 */
#include "zarvi/app/settings.hpp"

#include <array>
#include <string_view>

#include "zarvi/shell/args.hpp"

namespace zarvi::app {
namespace {

using shell::Json;

// Each name's index is cast straight to NoiseSuppression, so "strong" at index 2 becomes
// NoiseSuppression(2).
constexpr std::array<std::string_view, 3> kNoiseNames = {"off", "standard", "strong"};

std::expected<NoiseSuppression, std::string> noise_from_name(const std::string& name) {
    for (std::size_t i = 0; i < kNoiseNames.size(); ++i) {
        if (name == kNoiseNames[i]) return NoiseSuppression(i);
    }
    return std::unexpected("unknown variant `" + name + "`, expected one of `off`, `standard`, `strong`");
}

std::string invalid_length(std::size_t length, std::string_view expected) {
    return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

}  // namespace

std::expected<NoiseSuppression, std::string> read_noise_suppression(const Json& value) {
    if (value.is_string()) return noise_from_name(value.get<std::string>());
    if (value.is_object()) {
        // An empty map, or one with two keys, is rejected before any key is read.
        if (value.size() != 1) return std::unexpected(shell::invalid_value(value, "map with a single key"));
        const auto only = value.begin();
        auto noise = noise_from_name(only.key());
        if (!noise) return noise;
        // {"strong": null} passes. {"strong": true} fails with an invalid type. An unknown key
        // fails on its name before its value is looked at.
        if (!only.value().is_null()) return std::unexpected(shell::invalid_type(only.value(), "unit"));
        return noise;
    }
    return std::unexpected(shell::invalid_type(value, "string or map"));
}

std::expected<Processing, std::string> read_processing(const Json& value) {
    Processing processing;
    if (value.is_array()) {
        constexpr std::string_view kExpected = "struct Processing with 3 elements";
        // Each length check sits just before the element it guards, so [true, "bogus"] reports the
        // bad mode rather than the short length, while [true] reports invalid length 1.
        if (value.size() < 1) return std::unexpected(invalid_length(value.size(), kExpected));
        auto echo = shell::read_bool(value[0]);
        if (!echo) return std::unexpected(echo.error());
        if (value.size() < 2) return std::unexpected(invalid_length(value.size(), kExpected));
        auto noise = read_noise_suppression(value[1]);
        if (!noise) return std::unexpected(noise.error());
        if (value.size() < 3) return std::unexpected(invalid_length(value.size(), kExpected));
        auto gain = shell::read_bool(value[2]);
        if (!gain) return std::unexpected(gain.error());
        // Four or more elements are reported only after the first three have all read
        // successfully.
        if (value.size() > 3) return std::unexpected(invalid_length(value.size(), "fewer elements in array"));
        return Processing{*echo, *noise, *gain};
    }
    if (!value.is_object()) return std::unexpected(shell::invalid_type(value, "struct Processing"));

    // Keys in sorted order; the first bad value ends the reading.
    std::optional<bool> echo, gain;
    std::optional<NoiseSuppression> noise;
    // Keys other than the three fields are skipped without error.
    for (const auto& [key, member] : value.items()) {
        if (key == "echo_cancellation" || key == "auto_gain") {
            auto flag = shell::read_bool(member);
            if (!flag) return std::unexpected(flag.error());
            (key == "auto_gain" ? gain : echo) = *flag;
        } else if (key == "noise_suppression") {
            auto mode = read_noise_suppression(member);
            if (!mode) return std::unexpected(mode.error());
            noise = *mode;
        }
    }
    // Missing fields are checked only after every key has been read, in field order, so an object
    // lacking both echo_cancellation and auto_gain reports echo_cancellation.
    if (!echo) return std::unexpected("missing field `echo_cancellation`");
    if (!noise) return std::unexpected("missing field `noise_suppression`");
    if (!gain) return std::unexpected("missing field `auto_gain`");
    processing = {*echo, *noise, *gain};
    return processing;
}

}  // namespace zarvi::app
