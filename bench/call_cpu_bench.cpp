// What a call costs on a private PulseAudio server: the CPU of one device
// check (a name resolution per direction, as the session worker makes every
// 2 s while in voice), then the CPU per thread of a headless client in a call
// with another one through the local voice server, first while nobody talks,
// then while both microphones carry speech.
//
//   zarvi-bench-call-cpu [--seconds 30] [--headless PATH]
//   (the length of each call window; another build's client, to compare)
//
// Without PULSE_SERVER it runs itself again under scripts/pulse-test-server.
// The device threads are "zarvi-capture" and "zarvi-playback"; threads of
// one name (a watchdog per stream) are told apart by the order of their start.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/session_worker.hpp"
#include "support/headless_client.hpp"
#include "zarvi/devserver/testing/test_server.hpp"
#include "zarvi/voice/miniaudio_host.hpp"

namespace {

using namespace std::chrono_literals;
using zarvi::app::testing::HeadlessClient;
using zarvi::app::testing::Json;
using zarvi::voice::StreamDirection;

constexpr int kChecks = 20;
constexpr double kCheckGoalMs = 1.0;
constexpr double kSilentCallGoalPercent = 2.5;
constexpr auto kSettle = 3s;
// A check in voice comes long after the layer connected.
constexpr auto kConnected = 1s;
constexpr std::uint64_t kRoom = 1;

// The whole process's, so that work a check leaves to the layer's own
// threads counts too.
double process_cpu_ms() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// The CPU of one check with no saved choice, as the worker resolves it.
double device_check_ms(zarvi::voice::AudioHost& host) {
    (void)zarvi::app::resolve_audio_device(host, StreamDirection::Input, std::nullopt);  // connects
    std::this_thread::sleep_for(kConnected);
    const double start = process_cpu_ms();
    for (int i = 0; i < kChecks; ++i) {
        auto input = zarvi::app::resolve_audio_device(host, StreamDirection::Input, std::nullopt);
        auto output = zarvi::app::resolve_audio_device(host, StreamDirection::Output, std::nullopt);
        if (!input || !output) {
            std::fprintf(stderr, "device check failed: %s\n",
                         (!input ? input.error() : output.error()).to_string().c_str());
            return -1;
        }
    }
    return (process_cpu_ms() - start) / kChecks;
}

// Clock ticks of user and system time per thread of a process, the second
// and later threads of a name numbered in the order they started.
std::map<std::string, long> thread_ticks(pid_t pid) {
    std::map<std::string, long> ticks;
    std::map<std::string, int> seen;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    FILE* list = popen(("ls " + tasks + " | sort -n").c_str(), "r");
    if (list == nullptr) return ticks;
    char tid[32];
    while (std::fscanf(list, "%31s", tid) == 1) {
        std::ifstream stat(tasks + "/" + tid + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const auto open = line.find('(');
        const auto close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        std::string field;
        long utime = 0, stime = 0;
        // Fields 3 to 13, then utime (14) and stime (15).
        for (int i = 3; i <= 13; ++i) rest >> field;
        rest >> utime >> stime;
        const std::string name = line.substr(open + 1, close - open - 1);
        const int number = ++seen[name];
        ticks[number == 1 ? name : name + " " + std::to_string(number)] = utime + stime;
    }
    pclose(list);
    return ticks;
}

// Percent of one core per thread name over the window, summed over clients.
std::map<std::string, double> cpu_percent(const std::vector<pid_t>& pids, std::chrono::seconds window) {
    std::vector<std::map<std::string, long>> before;
    for (pid_t pid : pids) before.push_back(thread_ticks(pid));
    std::this_thread::sleep_for(window);
    std::map<std::string, double> percent;
    const double ticks_per_second = double(sysconf(_SC_CLK_TCK));
    for (std::size_t i = 0; i < pids.size(); ++i) {
        for (const auto& [name, ticks] : thread_ticks(pids[i])) {
            const long start = before[i].contains(name) ? before[i][name] : 0;
            percent[name] += 100.0 * double(ticks - start) / ticks_per_second / double(window.count());
        }
    }
    return percent;
}

// Speech played into "micfeed" over and over until the returned group is killed.
pid_t start_speech() {
    const pid_t child = fork();
    if (child == 0) {
        setpgid(0, 0);
        execl("/bin/sh", "sh", "-c",
              "espeak-ng --stdout 'one two three four five, the quick brown fox jumps over the lazy dog' | "
              "sox -t wav - -t wav /tmp/zarvi-bench-speech.$$.wav norm -3 && "
              "while :; do paplay --device=micfeed /tmp/zarvi-bench-speech.$$.wav; sleep 0.5; done",
              nullptr);
        _exit(127);
    }
    return child;
}

void stop_speech(pid_t group) {
    kill(-group, SIGTERM);
    waitpid(group, nullptr, 0);
    // The shell that wrote it is the group's leader, so its $$ is the group.
    std::remove(("/tmp/zarvi-bench-speech." + std::to_string(group) + ".wav").c_str());
}

void print_call(const char* title, const std::map<std::string, double>& summed, std::size_t clients, const char* goal) {
    double total = 0;
    std::vector<std::pair<double, std::string>> rows;
    for (const auto& [name, percent] : summed) {
        rows.emplace_back(percent / double(clients), name);
        total += percent / double(clients);
    }
    std::sort(rows.rbegin(), rows.rend());
    std::printf("%s, %% of one core per client:\n", title);
    for (const auto& [percent, name] : rows) {
        if (percent >= 0.05) std::printf("  %-16s %6.2f\n", name.c_str(), percent);
    }
    std::printf("  %-16s %6.2f   goal %s\n", "whole client", total, goal);
}

bool wait_in_voice(HeadlessClient& client) {
    return client.wait_state([](const Json& s) { return !s["voice"].is_null() && s["voice"]["room_id"] == kRoom; }, 15s)
        .has_value();
}

int run(std::chrono::seconds window, const std::string& headless) {
    auto host = zarvi::voice::make_miniaudio_host();
    const double check_ms = device_check_ms(*host);
    if (check_ms < 0) return 1;
    std::printf("%-40s %8s %10s\n", "measure", "figure", "goal");
    std::printf("%-40s %8.3f %10s\n", "CPU of one device check, ms", check_ms,
                ("< " + std::to_string(kCheckGoalMs).substr(0, 3)).c_str());

    zarvi::devserver::testing::TestServer server;
    std::vector<std::unique_ptr<HeadlessClient>> clients;
    std::vector<pid_t> pids;
    for (const char* name : {"Ann", "Bob"}) {
        auto& client = clients.emplace_back(std::make_unique<HeadlessClient>(headless));
        auto connected = client->call("connect", Json{{"server", server.address()}, {"name", name}});
        auto joined = client->call("join_voice", Json{{"roomId", kRoom}});
        if (!connected || !joined || !wait_in_voice(*client)) {
            std::fprintf(stderr, "a client could not join voice: %s\n",
                         (!connected ? connected.error()
                          : !joined  ? joined.error()
                                     : "no voice state")
                             .c_str());
            return 1;
        }
        pids.push_back(client->pid());
    }
    std::this_thread::sleep_for(kSettle);

    print_call("silent call", cpu_percent(pids, window), pids.size(),
               ("<= " + std::to_string(kSilentCallGoalPercent).substr(0, 3)).c_str());
    const pid_t speech = start_speech();
    std::this_thread::sleep_for(kSettle);
    print_call("call with speech on both sides", cpu_percent(pids, window), pids.size(), "(none)");
    stop_speech(speech);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 30;
    std::string headless = ZARVI_HEADLESS_PATH;
    bool usable = argc % 2 == 1;
    for (int i = 1; usable && i + 1 < argc; i += 2) {
        const std::string_view option = argv[i];
        const std::string_view value = argv[i + 1];
        if (option == "--seconds") {
            usable =
                std::from_chars(value.data(), value.data() + value.size(), seconds).ec == std::errc() && seconds > 0;
        } else if (option == "--headless") {
            headless = argv[i + 1];
        } else {
            usable = false;
        }
    }
    if (!usable) {
        std::fprintf(stderr, "usage: zarvi-bench-call-cpu [--seconds N] [--headless PATH]\n");
        return 2;
    }
    if (std::getenv("PULSE_SERVER") == nullptr) {
        if (const char* reason = std::getenv("ZARVI_PULSE_UNAVAILABLE")) {
            std::fprintf(stderr, "no private PulseAudio server: %s\n", reason);
            return 1;
        }
        std::vector<char*> again = {const_cast<char*>(ZARVI_PULSE_TEST_SERVER), const_cast<char*>("run"), argv[0]};
        for (int i = 1; i < argc; ++i) again.push_back(argv[i]);
        again.push_back(nullptr);
        execv(ZARVI_PULSE_TEST_SERVER, again.data());
        std::perror("cannot run the private PulseAudio server");
        return 1;
    }
    return run(std::chrono::seconds(seconds), headless);
}
