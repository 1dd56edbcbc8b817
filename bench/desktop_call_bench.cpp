// What a call costs the desktop: the real window (the program with the built
// page) under a private X server, in a call through the local voice server
// with a headless member, each on a private PulseAudio server whose
// microphone carries a noise floor. It prints per process (the program,
// WebKit's web and network processes, the sound servers) the CPU while both
// are silent and while the other member talks, wake-ups a second and memory,
// and the start-up to the first painted page beside the shell's bare window,
// each beside its goal. Over a long call it follows memory minute by minute.
//
//   zarvi-bench-desktop-call [--seconds 20] [--rounds 4] [--call-minutes N] [--program PATH --probe-host PATH]
//   (the length of each call window; start-ups of each window; instead of
//   both, one call of N minutes with the memory sampled every minute;
//   another build's program and its real-window test host, to compare)
//
// It runs itself again under scripts/pulse-test-server and scripts/with-xvfb
// when it has no private sound server or display of its own.
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/background.hpp"
#include "desktop/first_paint.hpp"
#include "desktop/long_call.hpp"
#include "desktop/process_sample.hpp"
#include "desktop/window_in_call.hpp"
#include "pulse_support.hpp"
#include "support/headless_client.hpp"
#include "window_driver.hpp"
#include "zarvi/devserver/testing/test_server.hpp"

namespace {

using namespace std::chrono_literals;
using zarvi::app::testing::HeadlessClient;
using zarvi::app::testing::Json;
using zarvi::bench::Background;
using zarvi::bench::MemoryColumn;
using zarvi::bench::ProcessCost;
using zarvi::bench::ProcessSample;
using zarvi::bench::user_environment;
using zarvi::bench::WindowInCall;
using zarvi::shell::test::Host;
using zarvi::shell::test::TempDir;
namespace pulse = zarvi::voice::pulse;

constexpr const char* kWindowTitle = "Zarvi";
constexpr const char* kPrivateDisplayMark = "ZARVI_BENCH_PRIVATE_DISPLAY";
constexpr auto kFirstPaintLimit = 60s;
constexpr auto kSettle = 3s;
constexpr auto kShownSpeaking = 20s;
constexpr std::uint64_t kRoom = 1;
constexpr const char* kBothOnStage = "document.querySelectorAll('.stage li').length === 2";
// White noise is 4.8 dB below full scale (RMS); this puts it at -70 dBFS.
constexpr const char* kNoiseFloor =
    "sox -q -n -r 48000 -c 1 -t raw -e floating-point -b 32 - synth 3600 whitenoise gain -65.2 2>/dev/null | "
    "paplay --raw --format=float32le --rate=48000 --channels=1 --device=micfeed";
constexpr const char* kSpeechLoop =
    "espeak-ng --stdout 'one two three four five, the quick brown fox jumps over the lazy dog' | "
    "sox -t wav - -t wav /tmp/zarvi-desktop-speech.$$.wav norm -3 && "
    "while :; do paplay --device=micfeed /tmp/zarvi-desktop-speech.$$.wav; sleep 0.5; done";

constexpr double kWebKitTalkingGoal = 3;
constexpr double kProgramTalkingGoal = 20;
constexpr double kProgramSilentGoal = 12;
constexpr double kSoundServersGoal = 20;
constexpr double kFirstPaintGoalSeconds = 2;

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// The window programs measured: the program itself for its start, and its
// real-window test host (the same with the test probe) for the call.
struct Programs {
    std::string program = ZARVI_PROGRAM;
    std::string probe_host = ZARVI_REAL_WINDOW_HOST;
};

struct StartUps {
    std::vector<double> painted;
    std::vector<double> shown;
};

// Each start of the program in order, all as the same user: the first one
// finds a fresh home, the later ones what the first left there (the web
// view's profile and caches).
StartUps start_ups(const std::string& program, int rounds) {
    TempDir home;
    StartUps times;
    for (int round = 0; round < rounds; ++round) {
        std::unique_ptr<Host> host;
        const auto start = zarvi::bench::time_first_paint(
            [&] { host = std::make_unique<Host>(std::vector{program}, user_environment(home), home.path() / "err"); },
            kWindowTitle, kFirstPaintLimit);
        times.painted.push_back(start ? start->painted.count() : -1);
        times.shown.push_back(start ? start->shown.count() : -1);
    }
    return times;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? -1 : values[values.size() / 2];
}

// The later starts' median, or the first's when there is only one.
double later_median(std::vector<double> values) {
    if (values.size() >= 2) values.erase(values.begin());
    return median(std::move(values));
}

void print_start_ups(const Programs& programs, int rounds) {
    std::printf("start-up to the first painted page, s (run 1 in a fresh home, later runs in the same home)\n");
    std::printf("  %-28s", "");
    for (int round = 1; round <= rounds; ++round) std::printf("  run %d", round);
    std::printf("  later*  shown**  goal\n");
    double bare = 0;
    for (const auto& [label, program] : {std::pair{"the shell's bare window", ZARVI_BARE_WINDOW},
                                         std::pair{"the program", programs.program.c_str()}}) {
        const auto times = start_ups(program, rounds);
        std::printf("  %-28s", label);
        for (const double seconds : times.painted) std::printf(" %6.2f", seconds);
        const double later = later_median(times.painted);
        std::printf("  %6.2f  %6.2f", later, later_median(times.shown));
        if (std::string_view(label) == "the program") {
            std::printf("   <= %.1f idle, <= bare (%.2f)", kFirstPaintGoalSeconds, bare);
        } else {
            bare = later;
        }
        std::printf("\n");
    }
    std::printf("  * the median of the later runs; ** the blank window on the screen (same)\n");
}

struct Measured {
    std::string label;
    std::vector<pid_t> pids;
};

// The costs of each row over one window, summed over its processes.
std::vector<ProcessCost> measure(const std::vector<Measured>& rows, std::chrono::seconds window) {
    std::vector<std::vector<std::optional<ProcessSample>>> before;
    for (const auto& row : rows) {
        auto& samples = before.emplace_back();
        for (const pid_t pid : row.pids) samples.push_back(zarvi::bench::sample_process(pid));
    }
    const auto began = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(window);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::vector<ProcessCost> costs;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        ProcessCost sum;
        for (std::size_t p = 0; p < rows[r].pids.size(); ++p) {
            const auto after = zarvi::bench::sample_process(rows[r].pids[p]);
            if (!before[r][p] || !after) continue;
            const auto cost = zarvi::bench::cost_between(*before[r][p], *after, seconds);
            sum.cpu_percent += cost.cpu_percent;
            sum.wakeups_per_second += cost.wakeups_per_second;
            sum.resident_mb += cost.resident_mb;
            sum.proportional_mb += cost.proportional_mb;
        }
        costs.push_back(sum);
    }
    return costs;
}

pid_t pid_in_file(const std::string& path) {
    std::ifstream in(path);
    pid_t pid = -1;
    in >> pid;
    return pid;
}

std::string goal_text(double silent, double talking) {
    std::string text;
    char buffer[64];
    if (silent > 0) {
        std::snprintf(buffer, sizeof buffer, "silent <= %.0f", silent);
        text += buffer;
    }
    if (talking > 0) {
        std::snprintf(buffer, sizeof buffer, "%stalking <= %.0f", text.empty() ? "" : ", ", talking);
        text += buffer;
    }
    return text;
}

// What is measured once the call is up: the window's user, the rows of
// processes below and the other member's sound server.
using InCall = std::function<void(WindowInCall&, const std::vector<Measured>&, const std::string&)>;

int run_call(const Programs& programs, const InCall& measure_in_call) {
    const char* own_server = std::getenv("PULSE_SERVER");
    const char* own_dir = std::getenv("ZARVI_SOUND_SERVER_DIR");
    if (own_dir == nullptr || pulse::server_kind() != "pulseaudio") {
        std::fprintf(stderr, "the desktop call needs the private PulseAudio server of scripts/pulse-test-server\n");
        return 1;
    }
    auto member_server = pulse::SecondServer::start();
    if (!member_server) {
        std::fprintf(stderr, "no second sound server: %s\n", member_server.error().to_string().c_str());
        return 1;
    }
    const std::string member_address = member_server->address();
    Background own_noise(kNoiseFloor, own_server);
    Background member_noise(kNoiseFloor, member_address);

    zarvi::devserver::testing::TestServer server;
    WindowInCall window_user(programs.probe_host, server.address(), kRoom);
    if (!window_user.ok()) {
        std::fprintf(stderr, "the window did not join the call:\n%s\n", window_user.errors().c_str());
        return 1;
    }
    setenv("PULSE_SERVER", member_address.c_str(), 1);
    HeadlessClient member(ZARVI_HEADLESS_PATH);
    setenv("PULSE_SERVER", own_server, 1);
    if (member.call("connect", Json{{"server", server.address()}, {"name", "Bob"}}) !=
            HeadlessClient::Answer(nullptr) ||
        member.call("join_voice", Json{{"roomId", kRoom}}) != HeadlessClient::Answer(nullptr) ||
        !window_user.page(kBothOnStage)) {
        std::fprintf(stderr, "the other member did not join the call\n");
        return 1;
    }

    // The member's server directory is its address's.
    const std::string member_dir = member_address.substr(5, member_address.rfind('/') - 5);
    const pid_t program = window_user.pid();
    const std::vector<Measured> rows = {
        {"the program (back end, GTK)", {program}},
        {"WebKit web process", zarvi::bench::group_members(program, "WebKitWebProces")},
        {"WebKit network process", zarvi::bench::group_members(program, "WebKitNetworkP")},
        {"sound server, window's", {pid_in_file(std::string(own_dir) + "/pulseaudio.pid")}},
        {"sound server, member's", {pid_in_file(member_dir + "/pulseaudio.pid")}},
        {"the other member (headless)", {member.pid()}},
    };
    measure_in_call(window_user, rows, member_address);
    return 0;
}

// CPU, wake-ups and memory over a silent window, then a talking one.
void measure_windows(WindowInCall& window_user, const std::vector<Measured>& rows, const std::string& member_address,
                     std::chrono::seconds window) {
    // What the page is given to draw over one window: state events and
    // avatar changes a second.
    auto measure_with_page = [&](std::pair<double, double>& changes) {
        const bool counting = window_user.count_changes();
        auto costs = measure(rows, window);
        changes = counting ? window_user.changes_per_second(double(window.count())) : std::pair{-1.0, -1.0};
        return costs;
    };
    std::pair<double, double> silent_changes, talking_changes;
    std::this_thread::sleep_for(kSettle);
    const auto silent = measure_with_page(silent_changes);
    std::vector<ProcessCost> talking;
    bool ring_shown = false;
    {
        Background speech(kSpeechLoop, member_address);
        ring_shown = window_user.page("!!document.querySelector('.stage .avatar.speaking')", kShownSpeaking);
        std::this_thread::sleep_for(kSettle);
        talking = measure_with_page(talking_changes);
    }

    std::printf(
        "a call of two, %lld s silent (both microphones at the -70 dBFS noise floor), then %lld s while the "
        "other member talks (%s)\n",
        (long long)window.count(), (long long)window.count(),
        ring_shown ? "the page showed them speaking" : "THE PAGE NEVER SHOWED THEM SPEAKING");
    std::printf("  the page got %.1f state events and %.1f avatar changes a second silent, %.1f and %.1f talking\n",
                silent_changes.first, silent_changes.second, talking_changes.first, talking_changes.second);
    std::printf("  %-30s %8s %8s %10s %10s %8s %8s   %s\n", "process", "CPU %", "CPU %", "wake-ups/s", "wake-ups/s",
                "RSS MB", "PSS MB", "goal (CPU %)");
    std::printf("  %-30s %8s %8s %10s %10s\n", "", "silent", "talking", "silent", "talking");
    auto row = [](const std::string& label, const ProcessCost& quiet, const ProcessCost& talk,
                  const std::string& goal) {
        std::printf("  %-30s %8.1f %8.1f %10.0f %10.0f %8.0f %8.0f   %s\n", label.c_str(), quiet.cpu_percent,
                    talk.cpu_percent, quiet.wakeups_per_second, talk.wakeups_per_second, talk.resident_mb,
                    talk.proportional_mb, goal.c_str());
    };
    auto sum = [](std::initializer_list<ProcessCost> parts) {
        ProcessCost total;
        for (const auto& part : parts) {
            total.cpu_percent += part.cpu_percent;
            total.wakeups_per_second += part.wakeups_per_second;
            total.resident_mb += part.resident_mb;
            total.proportional_mb += part.proportional_mb;
        }
        return total;
    };
    row(rows[0].label, silent[0], talking[0], "");
    row(rows[1].label, silent[1], talking[1], "");
    row(rows[2].label, silent[2], talking[2], "");
    row("WebKit's processes", sum({silent[1], silent[2]}), sum({talking[1], talking[2]}),
        goal_text(0, kWebKitTalkingGoal));
    row("the whole program", sum({silent[0], silent[1], silent[2]}), sum({talking[0], talking[1], talking[2]}),
        goal_text(kProgramSilentGoal, kProgramTalkingGoal));
    row(rows[3].label, silent[3], talking[3], "");
    row(rows[4].label, silent[4], talking[4], "");
    row("sound servers of the call", sum({silent[3], silent[4]}), sum({talking[3], talking[4]}),
        goal_text(0, kSoundServersGoal));
    row(rows[5].label, silent[5], talking[5], "(for comparison)");
}

// The memory of the program and WebKit's processes over one long call.
void measure_long_call(WindowInCall& window_user, const std::vector<Measured>& rows, const std::string& member_address,
                       std::chrono::minutes length) {
    std::optional<Background> speech;
    auto set_talking = [&](bool talking) {
        if (!talking) {
            speech.reset();
        } else if (!speech) {
            speech.emplace(kSpeechLoop, member_address);
        }
    };
    std::this_thread::sleep_for(kSettle);
    // The first minute talks: the ring seen shows that the call carries sound.
    set_talking(true);
    const bool ring_shown = window_user.page("!!document.querySelector('.stage .avatar.speaking')", kShownSpeaking);
    std::printf("%s\n", ring_shown ? "the page showed the other member speaking"
                                   : "THE PAGE NEVER SHOWED THE OTHER MEMBER SPEAKING");
    zarvi::bench::print_long_call(
        length,
        {MemoryColumn{"program", rows[0].pids}, {"web process", rows[1].pids}, {"network process", rows[2].pids}}, 1,
        set_talking);
    // Memory that stays flat because the call dropped would read as a pass.
    if (!window_user.page(kBothOnStage, kSettle)) std::printf("THE CALL DID NOT LAST: THE OTHER MEMBER HAS GONE\n");
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 20;
    int rounds = 4;
    int call_minutes = 0;
    Programs programs;
    bool usable = argc % 2 == 1;
    for (int i = 1; usable && i + 1 < argc; i += 2) {
        const std::string_view option = argv[i];
        const std::string_view value = argv[i + 1];
        if (option == "--program" || option == "--probe-host") {
            (option == "--program" ? programs.program : programs.probe_host) = value;
            continue;
        }
        int* target = option == "--seconds"        ? &seconds
                      : option == "--rounds"       ? &rounds
                      : option == "--call-minutes" ? &call_minutes
                                                   : nullptr;
        usable = target != nullptr &&
                 std::from_chars(value.data(), value.data() + value.size(), *target).ec == std::errc() && *target > 0;
    }
    if (!usable) {
        std::fprintf(stderr,
                     "usage: zarvi-bench-desktop-call [--seconds N] [--rounds N] [--call-minutes N] "
                     "[--program PATH --probe-host PATH]\n");
        return 2;
    }
    // Each line as it is made, also into a pipe or a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::vector<char*> again(argv, argv + argc);
    again.push_back(nullptr);
    if (std::getenv("PULSE_SERVER") == nullptr) {
        again.insert(again.begin(), {const_cast<char*>(ZARVI_PULSE_TEST_SERVER), const_cast<char*>("run")});
        execv(ZARVI_PULSE_TEST_SERVER, again.data());
        std::perror("cannot run the private PulseAudio server");
        return 1;
    }
    if (std::getenv(kPrivateDisplayMark) == nullptr) {
        setenv(kPrivateDisplayMark, "1", 1);
        again.insert(again.begin(), const_cast<char*>(ZARVI_WITH_XVFB));
        execv(ZARVI_WITH_XVFB, again.data());
        std::perror("cannot run a private X server");
        return 1;
    }
    std::printf("load average at start: %s (%ld cores)\n", load_average().c_str(), sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("program: %s\n", programs.program.c_str());
    int status = 0;
    if (call_minutes > 0) {
        status = run_call(programs, [&](WindowInCall& window_user, const auto& rows, const auto& member_address) {
            measure_long_call(window_user, rows, member_address, std::chrono::minutes(call_minutes));
        });
    } else {
        print_start_ups(programs, rounds);
        status = run_call(programs, [&](WindowInCall& window_user, const auto& rows, const auto& member_address) {
            measure_windows(window_user, rows, member_address, std::chrono::seconds(seconds));
        });
    }
    std::printf("load average at end: %s\n", load_average().c_str());
    return status;
}
