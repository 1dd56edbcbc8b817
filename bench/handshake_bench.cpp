// What the handshake costs while it waits for a relay whose port is closed:
// the datagrams it sends in its 3 s and the processor time of the thread
// that runs it, beside the goal.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>

#include "net/handshake.hpp"
#include "support/scripted_relay.hpp"

namespace {

using namespace zarvi;
using Clock = std::chrono::steady_clock;

// The share of one core the handshake thread is meant to stay under. It is only printed beside the
// measurement, not checked.
constexpr double kCpuGoalPercent = 10;

// RUSAGE_THREAD counts only the calling thread, which is the one that runs run_handshake. The
// result is user plus system time, in seconds.
double thread_cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

int main() {
    // A loopback port with nothing listening, so the handshake gets no answer and runs until it
    // gives up.
    const auto relay = voice::testing::closed_loopback_port();
    auto socket = voice::UdpSocket::connect_to(relay);
    if (!socket || !socket->set_read_timeout(voice::kHandshakeReadTimeout)) {
        std::fprintf(stderr, "cannot open a UDP socket\n");
        return 1;
    }
    voice::VoiceLink link;
    link.socket = std::move(*socket);
    link.session_id = 1;

    const double cpu_before = thread_cpu_seconds();
    const auto start = Clock::now();
    const auto shaken = voice::run_handshake(link, relay);
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = thread_cpu_seconds() - cpu_before;
    // CPU time as a percentage of wall time: for example, 0.06 s of CPU over 3 s is 2% of a core.
    const double cpu_percent = 100 * cpu / wall;

    std::printf("handshake against a closed port (%s)\n", relay.to_string().c_str());
    std::printf("  outcome: %s\n", shaken ? "answered (unexpected)" : shaken.error().to_string().c_str());
    std::printf("  %-28s %10s %10s\n", "", "measured", "goal");
    std::printf("  %-28s %10.2f %10s\n", "time to fail (s)", wall, "3 to 3.5");
    std::printf("  %-28s %10llu %10s\n", "datagrams sent", static_cast<unsigned long long>(link.send_counter.load()),
                "");
    std::printf("  %-28s %10.2f %9.0f%%\n", "processor time (% of a core)", cpu_percent, kCpuGoalPercent);
    // The exit status is 1 when the handshake was answered, because against a closed port this
    // bench expects it to fail.
    return shaken ? 1 : 0;
}
