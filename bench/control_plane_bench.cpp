// What a large server costs the client's control plane, each figure beside
// its goal: routing frames (parse time per MiB), presence diffs (time per
// 10 000 metas), the longest wait of a command while an 80 000-meta diff
// arrives, and the CPU share of an idle session in a 2 000-member room.
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "client/server_connection.hpp"
#include "client/session_worker.hpp"
#include "lib/control_shared.hpp"
#include "lib/frame_router.hpp"
#include "test_server.hpp"
#include "zarvi/app/presence.hpp"
#include "zarvi/app/session_command.hpp"
#include "zarvi/base/thread.hpp"

namespace {

using namespace zarvi;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr double kMiB = 1024.0 * 1024.0;
// The goal is a rate: a frame's median time divided by its size in MiB must stay under this, so a
// 2 MiB frame may take up to 200 ms.
constexpr double kParseGoalMsPerMiB = 100;
// This one diff size serves both the presence-diff figures and the longest command wait during a
// diff.
constexpr std::size_t kDiffMetas = 80'000;
constexpr double kDiffGoalMs = 200;
constexpr double kCommandWaitGoalMs = 1000;
constexpr std::size_t kRoomMembers = 2'000;
constexpr double kIdleGoalPercent = 1;
constexpr auto kIdleMeasure = 5s;
// Each timed figure is the median of this many runs, so a single slow run of three does not set
// it.
constexpr int kRuns = 3;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The median time of `runs` runs of `work`, in milliseconds.
template <class Work>
double median_ms(int runs, Work work) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        work();
        times.push_back(ms_since(start));
    }
    std::sort(times.begin(), times.end());
    // With kRuns = 3 the sorted index is 3 / 2 = 1, the middle run; with an even count this takes
    // the upper of the two middle times rather than their mean.
    return times[times.size() / 2];
}

// The index goes into both phx_ref and name, so every meta is distinct: i = 7 with "member" gives
// phx_ref "F7" and name "member 7".
json meta(std::size_t i, const char* name) {
    return {{"phx_ref", "F" + std::to_string(i)},
            {"name", std::string(name) + " " + std::to_string(i)},
            {"muted", false},
            {"deafened", false},
            {"speaking", false}};
}

json voice_state(std::size_t members) {
    json presences = json::object();
    // Presence keys run "0" to members - 1, one meta each; the session bench sends this with 2 000
    // members and the parse bench with 20 000.
    for (std::size_t i = 0; i < members; ++i) presences[std::to_string(i)]["metas"] = json::array({meta(i, "member")});
    return {{"rooms", {{{"room_id", 1u}, {"presences", presences}}}}};
}

// One key joining `metas` metas (as one user with that many tabs open), or
// leaving them.
json big_diff(std::size_t metas, const char* side = "joins") {
    json entry = json::object();
    entry["metas"] = json::array();
    for (std::size_t i = 0; i < metas; ++i) entry["metas"].push_back(meta(i, "tab"));
    json diff = json::object();
    diff["room_id"] = 1u;
    // All metas go under the single key "1". A "leaves" diff built with the same count names the
    // same phx_refs F0, F1, … as the "joins" diff.
    diff[side]["1"] = std::move(entry);
    return diff;
}

std::string frame(const std::string& topic, const std::string& event, const json& payload) {
    // Both refs are null; the responder below reads topic and event from the same positions,
    // request[2] and request[3].
    return json::array({nullptr, nullptr, topic, event, payload}).dump();
}

void parse_figures() {
    std::printf("\nROUTING FRAMES (parsed and dropped: no topic is joined); goal: 1 MiB well under %.0f ms\n",
                kParseGoalMsPerMiB);
    std::printf("%-36s %10s %12s %12s %8s\n", "frame", "MiB", "ms", "ms per MiB", "goal");
    const auto empty_objects = [](std::size_t count) {
        // The payload is an array of `count` empty objects, which times the parser on many tiny
        // values rather than on long strings.
        return frame("elsewhere", "bulk", json(std::vector<json>(count, json::object())));
    };
    const std::pair<const char*, std::string> frames[] = {
        {"\"voice_state\" of 20 000 members", frame("elsewhere", "voice_state", voice_state(20'000))},
        {"1 MiB of short strings", frame("elsewhere", "bulk", json(std::vector<std::string>(100'000, "abcdefgh")))},
        {"100 000 empty objects", empty_objects(100'000)},
        {"1 000 000 empty objects", empty_objects(1'000'000)},
    };
    // Only the first of the channel pair is kept for the shared state. route_text is timed with no
    // topic joined, so the figure covers parsing and dropping each frame.
    control::ControlShared shared(base::make_channel<std::string>().first);
    for (const auto& [name, text] : frames) {
        const double ms = median_ms(kRuns, [&] { control::route_text(shared, text); });
        // Dividing by the size gives the rate: a 0.5 MiB frame parsed in 20 ms shows as 40 ms per
        // MiB.
        const double mib = double(text.size()) / kMiB;
        std::printf("%-36s %10.2f %12.1f %12.1f %8s\n", name, mib, ms, ms / mib,
                    ms / mib < kParseGoalMsPerMiB ? "met" : "MISSED");
    }
}

void diff_figures() {
    std::printf("\nPRESENCE DIFFS (read and applied); goal: %zu metas in under %.0f ms\n", kDiffMetas, kDiffGoalMs);
    std::printf("%-36s %10s %12s %16s %8s\n", "diff", "metas", "ms", "ms per 10 000", "goal");
    const json joins = big_diff(kDiffMetas);
    const json leaves = big_diff(kDiffMetas, "leaves");
    std::vector<double> joins_ms;
    std::vector<double> leaves_ms;
    for (int i = 0; i < kRuns; ++i) {
        // Each run starts from a fresh table, so the joins always land on an empty table. The
        // leaves are applied right after to the table that now holds them, and the two are timed
        // separately.
        auto table = app::new_presence_table();
        auto start = Clock::now();
        app::apply_voice_diff(table, joins);
        joins_ms.push_back(ms_since(start));
        start = Clock::now();
        app::apply_voice_diff(table, leaves);
        leaves_ms.push_back(ms_since(start));
    }
    std::sort(joins_ms.begin(), joins_ms.end());
    std::sort(leaves_ms.begin(), leaves_ms.end());
    const double join_ms = joins_ms[joins_ms.size() / 2];
    const double leave_ms = leaves_ms[leaves_ms.size() / 2];
    // The scale factor is 10 000 / 80 000 = 0.125, so a 160 ms join shows as 20 ms per 10 000
    // metas.
    const double per = 10'000.0 / double(kDiffMetas);
    for (const auto& [name, ms] : {std::pair{"joins to one key", join_ms}, std::pair{"leaves of that key", leave_ms}}) {
        // The goal is judged on the whole 80 000-meta time, not on the scaled column.
        std::printf("%-36s %10zu %12.1f %16.2f %8s\n", name, kDiffMetas, ms, ms * per,
                    ms < kDiffGoalMs ? "met" : "MISSED");
    }
}

// Counts the "state" events.
class CountingApp final : public shell::AppHandle {
public:
    void emit(std::string_view event, std::string_view) const override {
        // The payload is ignored. `states` is mutable because emit is const, and atomic so the
        // bench thread can poll it while events arrive.
        if (event == "state") ++states;
    }
    // Tasks handed to either spawn are dropped without being run.
    void spawn(std::function<void()>) const override {}
    void spawn_blocking(std::function<void()>) const override {}
    mutable std::atomic<int> states{0};
};

// The CPU time of the client's own threads, the session worker and the
// control connection's I/O thread (not the scripted server's nor this one's),
// from the scheduler's nanosecond account of each thread.
double client_cpu_seconds() {
    double total = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        // Only threads whose comm name is exactly one of these two are summed.
        if (name != "zarvi-client" && name != "control-ws") continue;
        std::ifstream schedstat(task.path() / "schedstat");
        double on_cpu_ns = 0;
        // Only the first field of schedstat is read: the thread's time on CPU, in nanoseconds.
        schedstat >> on_cpu_ns;
        total += on_cpu_ns / 1e9;
    }
    return total;
}

// The floor under the idle figure: two threads that only wait as the
// client's two threads do (a 10 ms read slice, a 20 ms command wait) and do
// nothing else. On a virtual machine a wake-up alone can cost a lot.
double bare_waits_percent() {
    std::atomic<bool> stop{false};
    auto reader = base::spawn_thread("control-ws", [&] {
        // Nothing is ever added to this epoll set, so each epoll_wait returns only on its 10 ms
        // timeout.
        const int poller = epoll_create1(0);
        epoll_event event{};
        while (!stop) epoll_wait(poller, &event, 1, 10);
        close(poller);
    });
    auto waiter = base::spawn_thread("zarvi-client", [&] {
        auto [sender, receiver] = base::make_channel<int>();
        while (!stop) (void)receiver.recv_until(Clock::now() + 20ms);
    });
    // Lets both threads start before the first CPU reading.
    std::this_thread::sleep_for(100ms);
    const double before = client_cpu_seconds();
    const auto start = Clock::now();
    std::this_thread::sleep_for(kIdleMeasure);
    // This is CPU seconds over wall seconds, as a share of one core: 0.05 s of CPU in 5 s gives 1
    // %.
    const double percent = 100.0 * (client_cpu_seconds() - before) / (ms_since(start) / 1000.0);
    // stop is set only after the second reading. Each thread sees it within one slice, so the
    // joins wait at most about 20 ms.
    stop = true;
    reader.join();
    waiter.join();
    return percent;
}

// A session worker on a real control connection to a scripted server with
// one room of 2 000 members.
void session_figures() {
    control::testing::TestServer server({.responder = [](const std::string& text) {
        const auto request = json::parse(text);
        // Every request is answered "ok". Only a join of the "server" topic gets a response with a
        // room list: room 1, Lobby, voice enabled.
        const json response = request[3] == "phx_join" && request[2] == "server"
                                  ? json{{"rooms", {{{"id", 1u}, {"name", "Lobby"}, {"voice_enabled", true}}}}}
                                  : json::object();
        std::vector<std::string> answers{
            json::array({request[0], request[1], request[2], "phx_reply", {{"status", "ok"}, {"response", response}}})
                .dump()};
        // Any phx_join, whatever its topic, is also followed by a voice_state of kRoomMembers
        // members on topic "server".
        if (request[3] == "phx_join") answers.push_back(frame("server", "voice_state", voice_state(kRoomMembers)));
        return answers;
    }});
    const std::string address = "127.0.0.1:" + std::to_string(server.port());
    auto connected = app::connect_attempt(address);
    // If no connection is made, nothing is measured; the diff and parse figures still run from
    // main.
    if (!connected) {
        std::printf("could not connect: %s\n", connected.error().to_string().c_str());
        return;
    }
    CountingApp host;
    auto [sender, receiver] = base::make_channel<app::SessionCommand>();
    app::SessionWorker worker{.connection = std::move(connected->connection),
                              .rooms = std::move(connected->rooms),
                              .presence = std::move(connected->presence),
                              .server = address,
                              .name = "bench",
                              .on_state = app::StateCallback(host, std::make_shared<app::SnapshotStore>(), 0)};
    auto commands = std::make_shared<app::CommandReceiver>(std::move(receiver));
    // The worker is captured by reference and moved into run_session_worker, so it must outlive
    // the thread; the join at the end keeps it alive long enough.
    auto worker_thread = base::spawn_thread(
        "zarvi-client", [&worker, commands] { app::run_session_worker(std::move(worker), std::move(*commands)); });
    // The first snapshot, then the one with the members.
    const auto deadline = Clock::now() + 30s;
    while (host.states < 2 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    // The loop above also ends at the 30 s deadline even if fewer than two states came. The extra
    // 500 ms lets the join traffic settle before idle is measured.
    std::this_thread::sleep_for(500ms);

    std::printf("SESSION WORKER in a room of %zu members\n", kRoomMembers);
    std::printf("%-52s %12s %10s %8s\n", "figure", "value", "goal", "");
    // Any state event counted from here until the diff is sent shows up against the goal of 0.
    const int states_before = host.states;
    const double cpu_before = client_cpu_seconds();
    const auto idle_start = Clock::now();
    std::this_thread::sleep_for(kIdleMeasure);
    const double idle_percent = 100.0 * (client_cpu_seconds() - cpu_before) / (ms_since(idle_start) / 1000.0);
    std::printf("%-52s %11.2f%% %9.0f%% %8s\n", "idle CPU of the client's threads (a core = 100 %)", idle_percent,
                kIdleGoalPercent, idle_percent < kIdleGoalPercent ? "met" : "MISSED");
    std::printf("%-52s %12d %10s\n", "state events while idle", host.states - states_before, "0");
    std::printf("%-52s %11.2f%%\n", "  the same waits doing nothing, for comparison", bare_waits_percent());

    // Commands sent one after another while the diff arrives and is applied.
    const int states_at_diff = host.states;
    // The clock starts after send_text returns, so both figures below leave out the sending
    // itself.
    server.send_text(frame("server", "voice_diff", big_diff(kDiffMetas)));
    const auto sent = Clock::now();
    double longest_wait = 0;
    double shown_after = 0;
    // Each pass times one forward_processing call and ignores its result. The 5 ms sleep spaces
    // the calls, so the command path is sampled throughout the 3 s window.
    while (ms_since(sent) < 3000) {
        const auto start = Clock::now();
        (void)app::forward_processing(sender, app::Processing{});
        longest_wait = std::max(longest_wait, ms_since(start));
        // 0 means no state has followed the diff yet; the first state after it fixes the time and
        // later ones do not change it.
        if (shown_after == 0 && host.states > states_at_diff) shown_after = ms_since(sent);
        std::this_thread::sleep_for(5ms);
    }
    std::printf("%-52s %10.1f ms %7.0f ms %8s\n", "longest command wait during an 80 000-meta diff", longest_wait,
                kCommandWaitGoalMs, longest_wait < kCommandWaitGoalMs ? "met" : "MISSED");
    if (shown_after > 0) {
        std::printf("%-52s %10.1f ms\n", "the diff shown after (sent to state event)", shown_after);
    } else {
        std::printf("%-52s %13s\n", "the diff shown after (sent to state event)", "not within 3 s");
    }

    { auto gone = std::move(sender); }
    // The sender was moved into the block above and destroyed there, before this join waits for
    // run_session_worker to return.
    worker_thread.join();
}

}  // namespace

int main() {
    // The session figures run first, before the diff and parse figures.
    session_figures();
    diff_figures();
    parse_figures();
    return 0;
}
