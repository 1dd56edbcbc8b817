#include "pulse_support.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <string>
#include <thread>

namespace zarvi::voice::pulse {
namespace {

constexpr auto kCollectPoll = std::chrono::milliseconds(10);
constexpr auto kStopPoll = std::chrono::milliseconds(50);
constexpr int kStopPolls = 100;
constexpr const char* kRawFormat = " --raw --format=float32le --rate=48000 --channels=1 --latency-msec=20";

}  // namespace

std::optional<std::string> unavailable_reason() {
    if (std::getenv("PULSE_SERVER") != nullptr) return std::nullopt;
    if (const char* reason = std::getenv("ZARVI_PULSE_UNAVAILABLE")) {
        return std::string("no private PulseAudio server could be started: ") + reason;
    }
    return "no private PulseAudio server: run this test through ctest or scripts/pulse-test-server run";
}

base::Result<std::string> run(const std::string& command) {
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return base::fail("cannot run " + command);
    std::string output;
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, got);
    const int status = pclose(pipe);
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return base::fail(command + " failed: " + output);
    }
    return output;
}

base::Result<void> unload_module_with(std::string_view argument) {
    auto modules = run("pactl list short modules");
    if (!modules) return std::unexpected(modules.error());
    std::size_t line_start = 0;
    while (line_start < modules->size()) {
        std::size_t line_end = modules->find('\n', line_start);
        if (line_end == std::string::npos) line_end = modules->size();
        const std::string line = modules->substr(line_start, line_end - line_start);
        if (line.find(argument) != std::string::npos) {
            auto unloaded = run("pactl unload-module " + line.substr(0, line.find('\t')));
            if (!unloaded) return std::unexpected(unloaded.error());
            return {};
        }
        line_start = line_end + 1;
    }
    return base::fail("no module with " + std::string(argument));
}

namespace {

// The server's directory, from PULSE_SERVER=unix:DIR/native.
std::string server_dir() {
    const std::string_view server = std::getenv("PULSE_SERVER");
    const std::string_view prefix = "unix:";
    const std::string_view socket = "/native";
    return std::string(server.substr(prefix.size(), server.size() - prefix.size() - socket.size()));
}

}  // namespace

base::Result<void> stop_server() {
    auto pid = run("cat " + server_dir() + "/pid");
    if (!pid) return std::unexpected(pid.error());
    kill(std::stoi(*pid), SIGTERM);
    // It may stay a zombie of the script that started it, so ask the server.
    for (int polls = 0; run("pactl info >/dev/null 2>&1"); ++polls) {
        if (polls == kStopPolls) return base::fail("the server did not stop");
        std::this_thread::sleep_for(kStopPoll);
    }
    return {};
}

base::Result<void> start_server() {
    auto started = run(std::string(ZARVI_PULSE_TEST_SERVER) + " start " + server_dir());
    if (!started) return std::unexpected(started.error());
    return {};
}

base::Result<void> play_into(std::string_view sink, std::span<const float> samples) {
    char path[] = "/tmp/zarvi-tone.XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return base::fail("cannot make a temporary file");
    const auto bytes = samples.size_bytes();
    const bool written = write(fd, samples.data(), bytes) == static_cast<ssize_t>(bytes);
    close(fd);
    auto played =
        written ? run("pacat --playback" + std::string(kRawFormat) + " --device=" + std::string(sink) + " " + path)
                : base::Result<std::string>(base::fail("cannot write the tone"));
    unlink(path);
    if (!played) return std::unexpected(played.error());
    return {};
}

base::Result<std::vector<float>> record_from(std::string_view source, std::size_t count) {
    auto raw = run("parec" + std::string(kRawFormat) + " --device=" + std::string(source) + " 2>/dev/null | head -c " +
                   std::to_string(count * sizeof(float)));
    if (!raw) return std::unexpected(raw.error());
    if (raw->size() != count * sizeof(float)) return base::fail("the recording ended early");
    std::vector<float> samples(count);
    std::copy_n(raw->data(), raw->size(), reinterpret_cast<char*>(samples.data()));
    return samples;
}

std::vector<float> tone(double frequency, float amplitude, std::chrono::milliseconds length) {
    std::vector<float> samples(kRate * length.count() / 1000);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = amplitude * float(std::sin(2 * std::numbers::pi * frequency * double(i) / kRate));
    }
    return samples;
}

std::vector<float> collect(base::SampleConsumer& consumer, std::chrono::milliseconds length) {
    std::vector<float> samples;
    const auto deadline = std::chrono::steady_clock::now() + length;
    std::vector<float> chunk(kRate);
    while (std::chrono::steady_clock::now() < deadline) {
        const std::size_t got = consumer.pop(chunk);
        samples.insert(samples.end(), chunk.begin(), chunk.begin() + std::ptrdiff_t(got));
        std::this_thread::sleep_for(kCollectPoll);
    }
    return samples;
}

ToneMeasure loudest_window(std::span<const float> samples, std::size_t window) {
    if (window == 0) return {};
    std::size_t loudest_start = 0;
    double loudest_rms = 0;
    for (std::size_t start = 0; start + window <= samples.size(); start += std::max<std::size_t>(window / 4, 1)) {
        double energy = 0;
        for (const float sample : samples.subspan(start, window)) energy += double(sample) * sample;
        const double rms = std::sqrt(energy / double(window));
        if (rms > loudest_rms) {
            loudest_start = start;
            loudest_rms = rms;
        }
    }
    if (loudest_rms == 0) return {};
    // The median period between rising zero crossings: a dropout inside the
    // window lengthens a few periods only.
    const auto part = samples.subspan(loudest_start, window);
    std::vector<std::size_t> periods;
    std::optional<std::size_t> last_rise;
    for (std::size_t i = 1; i < part.size(); ++i) {
        if (part[i - 1] < 0 && part[i] >= 0) {
            if (last_rise) periods.push_back(i - *last_rise);
            last_rise = i;
        }
    }
    if (periods.empty()) return {loudest_rms, 0};
    std::nth_element(periods.begin(), periods.begin() + std::ptrdiff_t(periods.size() / 2), periods.end());
    return {loudest_rms, double(kRate) / double(periods[periods.size() / 2])};
}

}  // namespace zarvi::voice::pulse
