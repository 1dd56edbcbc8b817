/*
 * These helpers drive the private sound server through shell commands. run wraps popen and turns
 * any abnormal or nonzero exit into an error; most other helpers build pactl, pacat, parec or
 * start-script command lines on top of it. A second server is reached by prefixing PULSE_SERVER.
 * The environment set by the start script names the server kind, the script and the server's
 * directory, and that directory holds the daemon's pid file. FrozenServer and SlowServer pause
 * that daemon with SIGSTOP and resume it with SIGCONT. tone, collect and loudest_window make,
 * gather and measure audio in memory.
 */
#include "pulse_support.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <thread>

namespace zarvi::voice::pulse {
namespace {

// collect sleeps this long between pops of the capture ring.
constexpr auto kCollectPoll = std::chrono::milliseconds(10);
// pacat and parec share this format, so samples played and recorded are mono float32 at kRate.
// record_from sizes its reads by sizeof(float) on that basis.
constexpr const char* kRawFormat = " --raw --format=float32le --rate=48000 --channels=1 --latency-msec=20";

}  // namespace

std::string server_kind() {
    // With the variable unset, the server is taken to be PulseAudio.
    const char* kind = std::getenv("ZARVI_SOUND_SERVER");
    return kind != nullptr ? kind : "pulseaudio";
}

namespace {

// Points a command at another server.
std::string on_server(const std::string& server) { return server.empty() ? "" : "PULSE_SERVER='" + server + "' "; }

// The script that started the server, with its command and the directory.
base::Result<std::string> script_command(const std::string& command, const std::string& dir) {
    // Without this variable there is no script to call, so nothing is run.
    const char* script = std::getenv("ZARVI_SOUND_SERVER_SCRIPT");
    if (script == nullptr) return base::fail("the sound server was not started by scripts/pulse-test-server run");
    // The script path and directory are single-quoted. stderr is merged into the output, so a
    // failing script's message ends up in the error.
    return run("'" + std::string(script) + "' " + command + " '" + dir + "' 2>&1");
}

// Runs the script's command on the test's own server.
base::Result<void> on_own_server(const std::string& command) {
    const char* dir = std::getenv("ZARVI_SOUND_SERVER_DIR");
    if (dir == nullptr) return base::fail("no sound server directory");
    // Only success or failure is kept; the script's output is dropped.
    auto done = script_command(command, dir);
    if (!done) return std::unexpected(done.error());
    return {};
}

}  // namespace

// These three pass the script's own command words on to it: restart, down, up.
base::Result<void> restart_server() { return on_own_server("restart"); }
base::Result<void> stop_server() { return on_own_server("down"); }
base::Result<void> start_server() { return on_own_server("up"); }

base::Result<SecondServer> SecondServer::start() {
    // mkdtemp fills in the Xs in place, so `dir` holds the created path afterwards.
    char dir[] = "/tmp/zarvi-second-sound.XXXXXX";
    if (mkdtemp(dir) == nullptr) return base::fail("cannot make a directory for a second sound server");
    // The script's watcher stops the server once this process is gone.
    if (auto owner = pulse::run("echo " + std::to_string(getpid()) + " > " + std::string(dir) + "/owner"); !owner) {
        return std::unexpected(owner.error());
    }
    // The object exists before the start is tried, so a failed start still runs its destructor and
    // the script's stop on the directory.
    SecondServer server{std::string(dir)};
    auto started = script_command("start", dir);
    if (!started) return std::unexpected(started.error());
    // Returning moves the object, and the move constructor clears the source's directory. Only the
    // returned object stops the server.
    return server;
}

SecondServer::~SecondServer() {
    // An empty directory marks a moved-from object. The stop's result is dropped because a
    // destructor cannot report it.
    if (!dir_.empty()) (void)script_command("stop", dir_);
}

namespace {

// The pid of the daemon that clients of the test's own server talk to.
base::Result<int> daemon_pid() {
    const char* dir = std::getenv("ZARVI_SOUND_SERVER_DIR");
    if (dir == nullptr) return base::fail("no sound server directory");
    // The pid file is named after the daemon, which depends on the server kind.
    const std::string daemon = server_kind() == "pipewire" ? "pipewire-pulse" : "pulseaudio";
    auto pid = run("cat '" + std::string(dir) + "/" + daemon + ".pid'");
    if (!pid) return std::unexpected(pid.error());
    // atoi gives 0 for text that is not a number, and that case is refused along with negatives.
    const int number = std::atoi(pid->c_str());
    if (number <= 0) return base::fail("no pid of " + daemon);
    return number;
}

}  // namespace

base::Result<FrozenServer> FrozenServer::freeze() {
    auto pid = daemon_pid();
    if (!pid) return std::unexpected(pid.error());
    // SIGSTOP cannot be caught or ignored, so the daemon halts until a SIGCONT. The destructor
    // sends that through thaw.
    if (kill(*pid, SIGSTOP) != 0) return base::fail("cannot stop the sound server");
    return FrozenServer(*pid);
}

base::Result<std::unique_ptr<SlowServer>> SlowServer::start(std::chrono::milliseconds stopped,
                                                            std::chrono::milliseconds period) {
    auto pid = daemon_pid();
    if (!pid) return std::unexpected(pid.error());
    // SlowServer holds a mutex, a condition variable and a thread that captures `this`, so it must
    // stay where it was built. Being heap-allocated behind a unique_ptr, it never moves.
    return std::unique_ptr<SlowServer>(new SlowServer(*pid, stopped, period));
}

SlowServer::SlowServer(int pid, std::chrono::milliseconds stopped, std::chrono::milliseconds period) : pid_(pid) {
    // The thread holds the lock except while it waits. Each cycle stops the daemon for `stopped`
    // and lets it run for the rest of `period`: 50 ms of 200 ms gives 50 stopped, then 150
    // running. An end signalled during the stopped wait still reaches the SIGCONT before the loop
    // exits, so the daemon is left running.
    pauser_ = std::thread([this, stopped, period] {
        std::unique_lock lock(mutex_);
        while (!ending_) {
            kill(pid_, SIGSTOP);
            wake_.wait_for(lock, stopped, [this] { return ending_; });
            kill(pid_, SIGCONT);
            wake_.wait_for(lock, period - stopped, [this] { return ending_; });
        }
    });
}

SlowServer::~SlowServer() {
    {
        // Setting the flag under the mutex means the thread cannot check the predicate, miss the
        // change and then sleep through the notification.
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    wake_.notify_one();
    // Joining here finishes the thread before the members it uses are destroyed.
    pauser_.join();
}

std::size_t threads_named(std::string_view name, const std::string& process) {
    // gettid is the kernel's id for the calling thread, the same number /proc uses for its task
    // directory.
    const std::string own = std::to_string(gettid());
    std::size_t count = 0;
    std::error_code failed;
    // With the error_code form, a missing process yields no entries, and the count is 0 instead of
    // an exception.
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + process + "/task", failed)) {
        if (process == "self" && task.path().filename() == own) continue;
        std::ifstream comm(task.path() / "comm");
        std::string thread;
        // getline drops the newline that ends comm, so the name compares exactly.
        if (std::getline(comm, thread) && thread == name) ++count;
    }
    return count;
}

void FrozenServer::thaw() {
    // Resetting the pid to 0 makes a second thaw, the destructor after a thaw, or a moved-from
    // object send nothing.
    if (pid_ > 0) kill(pid_, SIGCONT);
    pid_ = 0;
}

std::string SecondServer::address() const {
    // The socket path inside the directory depends on the server kind.
    return "unix:" + dir_ + (server_kind() == "pipewire" ? "/pulse/native" : "/native");
}

base::Result<std::string> SecondServer::run(const std::string& command) const {
    return pulse::run(on_server(address()) + command);
}

std::optional<std::string> unavailable_reason() {
    // A set PULSE_SERVER is taken as the sign that the script started a server. Otherwise the
    // script's own reason is reported when it left one.
    if (std::getenv("PULSE_SERVER") != nullptr) return std::nullopt;
    if (const char* reason = std::getenv("ZARVI_PULSE_UNAVAILABLE")) {
        return "no private " + server_kind() + " server could be started: " + reason;
    }
    return "no private PulseAudio server: run this test through ctest or scripts/pulse-test-server run";
}

base::Result<std::string> run(const std::string& command) {
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return base::fail("cannot run " + command);
    std::string output;
    char buffer[4096];
    // All of stdout is read to EOF before pclose, which then waits for the command to finish.
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, got);
    const int status = pclose(pipe);
    // Only a normal exit with status 0 counts as success. The error carries the command and
    // whatever it printed.
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return base::fail(command + " failed: " + output);
    }
    return output;
}

base::Result<void> unload_module_with(std::string_view argument) {
    auto modules = run("pactl list short modules");
    if (!modules) return std::unexpected(modules.error());
    std::size_t line_start = 0;
    // The output is split on newlines, and the last line need not end with one. The first line
    // containing the argument anywhere is taken.
    while (line_start < modules->size()) {
        std::size_t line_end = modules->find('\n', line_start);
        if (line_end == std::string::npos) line_end = modules->size();
        const std::string line = modules->substr(line_start, line_end - line_start);
        if (line.find(argument) != std::string::npos) {
            // A line of the short list starts with the module's index and a tab, so the text
            // before the first tab is what unload-module needs.
            auto unloaded = run("pactl unload-module " + line.substr(0, line.find('\t')));
            if (!unloaded) return std::unexpected(unloaded.error());
            return {};
        }
        line_start = line_end + 1;
    }
    return base::fail("no module with " + std::string(argument));
}

base::Result<void> play_into(std::string_view sink, std::span<const float> samples, const std::string& server) {
    char path[] = "/tmp/zarvi-tone.XXXXXX";
    // The samples go through a temporary file so that pacat plays raw floats from a path.
    const int fd = mkstemp(path);
    if (fd < 0) return base::fail("cannot make a temporary file");
    const auto bytes = samples.size_bytes();
    const bool written = write(fd, samples.data(), bytes) == static_cast<ssize_t>(bytes);
    close(fd);
    // pacat runs only if the whole buffer was written. The file is unlinked whatever happened.
    auto played = written ? run(on_server(server) + "pacat --playback" + std::string(kRawFormat) +
                                " --device=" + std::string(sink) + " " + path)
                          : base::Result<std::string>(base::fail("cannot write the tone"));
    unlink(path);
    if (!played) return std::unexpected(played.error());
    return {};
}

base::Result<std::vector<float>> record_from(std::string_view source, std::size_t count, const std::string& server) {
    // parec runs until its pipe closes: head -c stops after count floats, e.g. 72000 samples are
    // 288000 bytes, and the closed pipe ends parec. parec's stderr is discarded.
    auto raw = run(on_server(server) + "parec" + std::string(kRawFormat) + " --device=" + std::string(source) +
                   " 2>/dev/null | head -c " + std::to_string(count * sizeof(float)));
    if (!raw) return std::unexpected(raw.error());
    // Fewer bytes means parec stopped before delivering all the samples.
    if (raw->size() != count * sizeof(float)) return base::fail("the recording ended early");
    std::vector<float> samples(count);
    std::copy_n(raw->data(), raw->size(), reinterpret_cast<char*>(samples.data()));
    return samples;
}

std::vector<float> speech() {
    // espeak-ng writes WAV to stdout. sox turns it into raw mono float32 at 48 kHz, normalised so
    // the peak sits 3 dB below full scale.
    auto raw =
        run("espeak-ng --stdout 'one two three four five, the quick brown fox jumps over the lazy dog' | "
            "sox -t wav - -t raw -e floating-point -b 32 -r 48000 -c 1 - norm -3");
    // The header promises an empty vector when the speech cannot be made.
    if (!raw) return {};
    // Integer division drops any trailing partial float.
    std::vector<float> samples(raw->size() / sizeof(float));
    std::memcpy(samples.data(), raw->data(), samples.size() * sizeof(float));
    return samples;
}

std::vector<float> tone(double frequency, float amplitude, std::chrono::milliseconds length) {
    // The count is kRate times the milliseconds over 1000, e.g. 1500 ms gives 72000 samples. The
    // phase starts at zero.
    std::vector<float> samples(kRate * length.count() / 1000);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = amplitude * float(std::sin(2 * std::numbers::pi * frequency * double(i) / kRate));
    }
    return samples;
}

std::vector<float> collect(base::SampleConsumer& consumer, std::chrono::milliseconds length) {
    std::vector<float> samples;
    const auto deadline = std::chrono::steady_clock::now() + length;
    // Each pop can take up to one second of samples at once.
    std::vector<float> chunk(kRate);
    // Samples that arrive after the last pop before the deadline are left in the ring.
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
    // Windows start a quarter window apart, and at least one sample apart. A window of 24000 on
    // 72000 samples starts at 0, 6000, and so on up to 48000: nine windows. A span shorter than
    // the window has none and gives a zero measure. Strict comparison keeps the earliest of
    // equally loud windows.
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
        // A rising crossing is a step from a negative sample to one at or above zero.
        if (part[i - 1] < 0 && part[i] >= 0) {
            if (last_rise) periods.push_back(i - *last_rise);
            last_rise = i;
        }
    }
    if (periods.empty()) return {loudest_rms, 0};
    // nth_element places the median without a full sort; with an even count it picks the upper
    // middle. At 440 Hz the periods are 109 or 110 samples, and 48000 / 109 gives 440.4 Hz.
    std::nth_element(periods.begin(), periods.begin() + std::ptrdiff_t(periods.size() / 2), periods.end());
    return {loudest_rms, double(kRate) / double(periods[periods.size() / 2])};
}

}  // namespace zarvi::voice::pulse
