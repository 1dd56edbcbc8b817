#pragma once

// Tests against the private sound server of scripts/pulse-test-server
// (PulseAudio, or PipeWire with pipewire-pulse): sinks "speaker" and
// "micfeed", source "mic" fed by "micfeed".

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "zarvi/base/error.hpp"
#include "zarvi/base/sample_ring.hpp"

namespace zarvi::voice::pulse {

inline constexpr std::uint32_t kRate = 48000;

// Why the private server is missing, or nothing when it is there.
std::optional<std::string> unavailable_reason();

// Runs a shell command against the server and gives its standard output.
base::Result<std::string> run(const std::string& command);

// "pulseaudio" or "pipewire".
std::string server_kind();

// Restarts the server's daemons as a package upgrade does, and returns once
// it answers again with its devices.
base::Result<void> restart_server();
// The same in two steps, for a server that stays away for a while.
base::Result<void> stop_server();
base::Result<void> start_server();

// Another private server of the same kind in a directory of its own, for a
// second client; stopped when dropped, or when this process ends.
class SecondServer {
public:
    static base::Result<SecondServer> start();
    SecondServer(SecondServer&& other) noexcept : dir_(std::move(other.dir_)) { other.dir_.clear(); }
    SecondServer& operator=(SecondServer&&) = delete;
    ~SecondServer();

    // What PULSE_SERVER must be for a client of this server.
    std::string address() const;
    // Runs a shell command against this server.
    base::Result<std::string> run(const std::string& command) const;

private:
    explicit SecondServer(std::string dir) : dir_(std::move(dir)) {}
    std::string dir_;
};

// The daemon that clients of the test's own server talk to, stopped with
// SIGSTOP as a hung server is: it takes connections and requests and answers
// none. It runs on (SIGCONT) once thawed or dropped.
class FrozenServer {
public:
    static base::Result<FrozenServer> freeze();
    FrozenServer(FrozenServer&& other) noexcept : pid_(std::exchange(other.pid_, 0)) {}
    FrozenServer& operator=(FrozenServer&&) = delete;
    ~FrozenServer() { thaw(); }
    void thaw();

private:
    explicit FrozenServer(int pid) : pid_(pid) {}
    int pid_ = 0;
};

// The same daemon, stopped for `stopped` of every `period` on a thread of its
// own until dropped, as a server on a machine that is badly overloaded is:
// every answer comes, but late.
class SlowServer {
public:
    static base::Result<std::unique_ptr<SlowServer>> start(std::chrono::milliseconds stopped,
                                                           std::chrono::milliseconds period);
    ~SlowServer();
    SlowServer(const SlowServer&) = delete;
    SlowServer& operator=(const SlowServer&) = delete;

private:
    SlowServer(int pid, std::chrono::milliseconds stopped, std::chrono::milliseconds period);
    const int pid_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool ending_ = false;
    std::thread pauser_;
};

// How many threads of the process (`self`, or a pid) carry the name; in this
// process, the calling thread is not counted.
std::size_t threads_named(std::string_view name, const std::string& process = "self");

// Unloads the module whose arguments contain `argument`, removing its device.
base::Result<void> unload_module_with(std::string_view argument);

// Plays mono samples at 48 kHz into a sink; returns once they have played.
// `server` is another server's address; empty: the test's own.
base::Result<void> play_into(std::string_view sink, std::span<const float> samples, const std::string& server = {});

// Records `count` mono samples at 48 kHz from a source.
base::Result<std::vector<float>> record_from(std::string_view source, std::size_t count,
                                             const std::string& server = {});

// A few seconds of synthetic speech at 48 kHz, 3 dB below full scale; empty
// when it cannot be made.
std::vector<float> speech();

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
