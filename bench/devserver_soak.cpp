// Soak of the devserver: many voice sessions sending audio at 50 packets/s
// each for a bounded time, with talk spurts (so presence changes flow too),
// keep-alive pings and heartbeats. Prints the packets handled per second and
// the server's memory at the start and at the end.
//
//   zarvi-bench-devserver-soak [--seconds 60] [--sessions 100] [--room-size 5]
//   (--seconds 3600 for an hour-long call)
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "zarvi/devserver/testing/admin_client.hpp"
#include "zarvi/devserver/testing/devserver_process.hpp"
#include "zarvi/devserver/testing/phoenix_test_client.hpp"
#include "zarvi/devserver/testing/udp_test_peer.hpp"

namespace {

using namespace zarvi::devserver::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Every session sends one packet per 20 ms tick, and 960 samples per frame matches 20 ms at 48
// kHz.
constexpr auto kFrame = 20ms;  // 50 packets/s
constexpr std::uint32_t kSamplesPerFrame = 960;
// Every audio payload is this many bytes of one repeated value.
constexpr std::size_t kOpusBytes = 80;
// One cycle is 175 frames (3.5 s). Frames 0–149 carry audio, frame 150 sends an empty end marker,
// and frames 151–174 send nothing.
constexpr int kSpurtFrames = 150;  // 3 s of talk, then
constexpr int kPauseFrames = 25;   // half a second of silence
constexpr auto kPingInterval = 5s;
constexpr auto kHeartbeatInterval = 10s;

// Defaults hold for any option left out.
struct Settings {
    int seconds = 60;
    int sessions = 100;
    int room_size = 5;
};

// Options come in name/value pairs, and a repeated option keeps its last value. An unknown name, a
// value that does not start with a number, or a zero or negative value fails. An even argc means a
// name without a value, so e.g. a lone "--seconds" is rejected.
bool parse(int argc, char** argv, Settings& settings) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view option = argv[i];
        int* field = option == "--seconds"     ? &settings.seconds
                     : option == "--sessions"  ? &settings.sessions
                     : option == "--room-size" ? &settings.room_size
                                               : nullptr;
        const std::string_view text = argv[i + 1];
        if (!field || std::from_chars(text.data(), text.data() + text.size(), *field).ec != std::errc() ||
            *field <= 0) {
            return false;
        }
    }
    return argc % 2 == 1;
}

// Finds the line that starts with field in /proc/<pid>/status, parses the kB figure after it and
// divides by 1024 to give MiB; returns 0 when the file or the field is missing.
double resident_mib(pid_t pid, const char* field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field)) return std::stod(line.substr(std::string_view(field).size())) / 1024.0;
    }
    return 0;
}

// Sends "stats" on the admin port and expects "ok " followed by JSON; a failed command or any
// other answer gives an empty object.
json stats(std::uint16_t admin_port) {
    const auto answer = send_admin_command(admin_port, "stats");
    if (!answer || !answer->starts_with("ok ")) return json::object();
    return json::parse(answer->substr(3), nullptr, false);
}

struct Session {
    PhoenixTestClient control;
    std::optional<UdpTestPeer> peer;
    // The sequence is 16 bits and wraps after 65536 packets, about 22 minutes of unbroken talk at
    // 50 per second.
    std::uint16_t seq = 0;
    std::uint32_t timestamp = 0;
    // Position in the 175-frame talk cycle; it is set per session so the spurts are staggered.
    int frame_in_cycle = 0;
};

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    if (!parse(argc, argv, settings)) {
        std::fprintf(stderr, "usage: %s [--seconds N] [--sessions N] [--room-size N]\n", argv[0]);
        return 2;
    }
    // Rounds up: 100 sessions in rooms of 5 make 20 rooms, and 7 sessions make 2.
    const int rooms = (settings.sessions + settings.room_size - 1) / settings.room_size;
    char rooms_path[] = "/tmp/zarvi-soak-rooms-XXXXXX";
    // mkstemp creates the file and fills in the X's; the descriptor is closed at once, and the
    // file is written again by path below.
    close(mkstemp(rooms_path));
    {
        json list = json::array();
        for (int r = 1; r <= rooms; ++r)
            list.push_back({{"id", r}, {"name", "Room " + std::to_string(r)}, {"voice_enabled", true}});
        std::ofstream(rooms_path) << list.dump();
    }

    DevserverProcess server(ZARVI_DEVSERVER_BINARY, {"--port", "0", "--rooms", rooms_path});
    // With --port 0 the ports are chosen at start and read from the server's first output line,
    // parsed without exceptions. The rooms file is removed only after that line, or after the 5 s
    // wait.
    const json ports = json::parse(server.first_line(5s), nullptr, false);
    std::remove(rooms_path);
    if (!ports.is_object()) {
        std::fprintf(stderr, "the devserver did not start: %s\n", server.errors(1s).c_str());
        return 1;
    }
    const auto control_port = ports["control_port"].get<std::uint16_t>();
    const auto admin_port = ports["admin_port"].get<std::uint16_t>();

    // A client joined to the "server" topic, whose messages are drained on every tick.
    auto watcher = PhoenixTestClient::connect(control_port);
    if (!watcher || !watcher->join("server")) return std::fprintf(stderr, "watcher could not join\n"), 1;
    std::vector<Session> sessions;
    for (int i = 0; i < settings.sessions; ++i) {
        auto control = PhoenixTestClient::connect(control_port);
        if (!control) return std::fprintf(stderr, "session %d: %s\n", i, control.error().to_string().c_str()), 1;
        Session& session = sessions.emplace_back(Session{.control = std::move(*control)});
        // Session i joins room 1 + i / room_size: with rooms of 5, sessions 0–4 join voice:1 and
        // sessions 5–9 join voice:2.
        const auto reply = session.control.join("voice:" + std::to_string(1 + i / settings.room_size),
                                                {{"name", "user" + std::to_string(i)}});
        // Element 4 of the reply array is its payload, holding the status and the response with
        // the UDP port, session id and secret.
        if (!reply || (*reply)[4]["status"] != "ok") return std::fprintf(stderr, "session %d: join refused\n", i), 1;
        const json& r = (*reply)[4]["response"];
        auto peer = UdpTestPeer::open(r["udp_port"].get<std::uint16_t>(), r["session_id"].get<std::uint32_t>(),
                                      r["secret_hex"].get<std::string>());
        if (!peer) return std::fprintf(stderr, "session %d: %s\n", i, peer.error().to_string().c_str()), 1;
        session.peer.emplace(std::move(*peer));
        session.peer->send(zarvi::proto::HelloBody{});
        // Session i starts at frame i mod 175, so spurts and end markers from different sessions
        // fall on different ticks.
        session.frame_in_cycle = i % (kSpurtFrames + kPauseFrames);  // spread the spurts
    }

    // The baseline stats and memory are taken 200 ms after the last session has joined.
    std::this_thread::sleep_for(200ms);
    const json before = stats(admin_port);
    const double rss_start = resident_mib(server.pid(), "VmRSS:");
    std::printf("devserver soak: %d sessions in %d rooms of up to %d, %d s\n", settings.sessions, rooms,
                settings.room_size, settings.seconds);
    std::fflush(stdout);

    const std::vector<std::uint8_t> opus(kOpusBytes, 0x5A);
    std::uint64_t audio_sent = 0;
    std::uint64_t client_received = 0;
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(settings.seconds);
    auto next_frame = start;
    auto next_ping = start + kPingInterval;
    auto next_heartbeat = start + kHeartbeatInterval;
    // Each tick, every session advances its cycle and timestamp. Then datagrams queued at the
    // clients are counted, the watcher is drained, and pings and heartbeats go out when due.
    // Sleeping until the accumulated next_frame keeps the 20 ms schedule: after a slow tick the
    // following sleeps return at once until the loop catches up.
    while (next_frame < end) {
        for (Session& s : sessions) {
            const int at = s.frame_in_cycle;
            s.frame_in_cycle = (at + 1) % (kSpurtFrames + kPauseFrames);
            // The timestamp also advances on silent frames, so after a pause it jumps by the
            // length of the silence.
            s.timestamp += kSamplesPerFrame;
            // Frame 150 sends the end marker with an empty payload, so each cycle sends 151
            // packets.
            if (at > kSpurtFrames) continue;
            const bool end_marker = at == kSpurtFrames;
            s.peer->send(zarvi::proto::AudioBody{.seq = s.seq++,
                                                 .timestamp = s.timestamp,
                                                 .end = end_marker,
                                                 .payload = end_marker ? std::span<const std::uint8_t>() : opus});
            ++audio_sent;
        }
        for (Session& s : sessions) client_received += s.peer->discard_queued();
        // Each wait accepts any message and gives up after 1 ms, so the drain ends at the first 1
        // ms with nothing queued.
        while (watcher->wait_for([](const json&) { return true; }, 1ms)) {
        }
        const auto now = Clock::now();
        if (now >= next_ping) {
            for (Session& s : sessions) s.peer->send(zarvi::proto::PingBody{.time_us = 1});
            // Adding the interval rather than using now keeps the schedule fixed, so one late tick
            // does not push later pings back.
            next_ping += kPingInterval;
        }
        if (now >= next_heartbeat) {
            watcher->heartbeat();
            for (Session& s : sessions) s.control.heartbeat();
            next_heartbeat += kHeartbeatInterval;
        }
        next_frame += kFrame;
        std::this_thread::sleep_until(next_frame);
    }
    // Elapsed time stops at the end of the loop; datagrams counted in the 200 ms drain after it
    // still go into client_received.
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::this_thread::sleep_for(200ms);
    for (Session& s : sessions) client_received += s.peer->discard_queued();
    const json after = stats(admin_port);
    const double rss_end = resident_mib(server.pid(), "VmRSS:");
    // VmHWM is the peak resident size over the process's life.
    const double rss_peak = resident_mib(server.pid(), "VmHWM:");

    // Counter growth between the two snapshots, with a missing key read as 0.
    auto delta = [&](const char* key) {
        return after.value(key, std::uint64_t(0)) - before.value(key, std::uint64_t(0));
    };
    const auto received = delta("datagrams_received");
    const auto relayed = delta("datagrams_sent");
    std::printf("  clients sent %.0f audio packets/s (%d sessions x up to 50/s)\n", double(audio_sent) / elapsed,
                settings.sessions);
    std::printf("  relay took %.0f datagrams/s and sent %.0f/s; clients got %.0f/s\n", double(received) / elapsed,
                double(relayed) / elapsed, double(client_received) / elapsed);
    std::printf("  server memory (RSS): %.1f MiB at start, %.1f MiB at end, peak %.1f MiB\n", rss_start, rss_end,
                rss_peak);
    std::printf("  still connected: %s control sockets, %s voice sessions\n", after["connections"].dump().c_str(),
                after["voice_sessions"].dump().c_str());
    server.send_signal(SIGTERM);
    // Returns 1 unless the server exits with status 0 within 5 s of SIGTERM.
    return server.wait_exit(5s) == 0 ? 0 : 1;
}
