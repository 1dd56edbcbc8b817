// Echo return loss of live calls: the member under test runs a voice engine
// with the default processing on a private PulseAudio server ("mic" fed by
// "micfeed", "speaker"), its speaker looped into its microphone at full
// level, while another member talks to it through the local voice server
// and hears what it sends back. Each echo path runs through the server's
// loop-back (which adapts its rate and so moves) and through a fixed delay
// of our own, once on a quiet machine and once with a busy loop on every
// core. Run under scripts/pulse-test-server run (make bench does).

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "busy_cores.hpp"
#include "far_talker.hpp"
#include "fixed_delay.hpp"
#include "latency/call_rig.hpp"
#include "pulse_support.hpp"
#include "zarvi/devserver/testing/phoenix_test_client.hpp"
#include "zarvi/devserver/testing/test_server.hpp"
#include "zarvi/voice/miniaudio_host.hpp"

namespace zarvi::bench {
namespace {

using namespace std::chrono_literals;
namespace pulse = voice::pulse;
using devserver::testing::UdpTestPeer;

// Slots are 20 ms, so seconds_of groups every 50 slots into one second.
constexpr std::size_t kSlotsPerSecond = 50;
// Far speech plays this long before any measurement so that the processing can adapt; those slots
// are discarded.
constexpr std::size_t kAdaptSeconds = 3;
constexpr std::size_t kMeasuredSeconds = 10;
constexpr std::size_t kDoubleTalkSeconds = 3;
constexpr std::size_t kPauseSeconds = 1;
constexpr std::size_t kNearAloneSeconds = 3;
constexpr std::size_t kBeforeMoveSeconds = 3;
constexpr std::size_t kAfterMoveSeconds = 8;
// The recovery scan slides a one-second window forward 5 slots, i.e. 100 ms, at a time.
constexpr std::size_t kWindowStepSlots = 5;  // 100 ms
// The move test starts on a 150 ms fixed path and lengthens it by 30 ms, to 180 ms.
constexpr unsigned kMovedPathMs = 150;
constexpr unsigned kPathMoveMs = 30;
constexpr auto kJoinSettle = 500ms;
constexpr auto kPongWait = 2s;

// The 40 ms path (kShortPathMs) must reach a median of 35 dB; the other paths need 30 dB.
constexpr double kMedianGoal40Db = 35.0;
constexpr double kMedianGoalDb = 30.0;
constexpr double kTenthGoalDb = 20.0;
constexpr double kRecoveredDb = 25.0;
constexpr double kRecoveryGoalSeconds = 2.0;
constexpr double kAutoGainCostGoalDb = 3.0;
constexpr double kDoubleTalkLossGoalDb = 6.0;
constexpr unsigned kShortPathMs = 40;

// Each length runs on both rigs under both loads, which makes 12 measure_path calls, plus one move
// test per load.
const unsigned kPathsMs[] = {40, 150, 250};

enum class Rig { loopback, fixed };
enum class Load { quiet, busy };

const char* rig_name(Rig rig) { return rig == Rig::loopback ? "loop-back" : "fixed"; }
const char* load_name(Load load) { return load == Load::quiet ? "quiet" : "busy"; }

// The tiny offset keeps silence finite: a power of 0 gives -200 dB.
double to_db(double power) { return 10.0 * std::log10(power + 1e-20); }

// Mean square of the samples; an empty span gives 0.
double mean_power(std::span<const float> samples) {
    double energy = 0;
    for (const float s : samples) energy += double(s) * s;
    return samples.empty() ? 0 : energy / double(samples.size());
}

// espeak-ng speaks the words, and sox turns them into raw 32-bit float mono at 48 kHz, normalised
// to -3 dB. The bytes are copied into floats, and a trailing part smaller than one float is
// dropped. The words sit inside single quotes on the shell line.
base::Result<std::vector<float>> spoken(const std::string& words, const std::string& voice) {
    auto raw = pulse::run("espeak-ng -v " + voice + " --stdout '" + words +
                          "' | sox -t wav - -t raw -e floating-point -b 32 -r 48000 -c 1 - norm -3");
    if (!raw) return std::unexpected(std::move(raw.error()));
    std::vector<float> samples(raw->size() / sizeof(float));
    std::memcpy(samples.data(), raw->data(), samples.size() * sizeof(float));
    return samples;
}

struct Speech {
    std::vector<float> far;
    std::vector<float> near;
};

// The echo path under the member's speaker and microphone.
class EchoPath {
public:
    // The fixed rig starts a FixedDelay from speaker.monitor into micfeed. The loop-back rig loads
    // module-loopback with the requested latency, and the destructor unloads it again.
    static base::Result<EchoPath> open(Rig rig, unsigned delay_ms) {
        EchoPath path;
        if (rig == Rig::fixed) {
            auto fixed = FixedDelay::start("speaker.monitor", "micfeed", delay_ms);
            if (!fixed) return std::unexpected(std::move(fixed.error()));
            path.fixed_ = std::move(*fixed);
            return path;
        }
        auto loaded = pulse::run("pactl load-module module-loopback source=speaker.monitor sink=micfeed latency_msec=" +
                                 std::to_string(delay_ms));
        if (!loaded) return std::unexpected(std::move(loaded.error()));
        path.loopback_ = true;
        return path;
    }
    EchoPath(EchoPath&& other) noexcept
        : fixed_(std::move(other.fixed_)), loopback_(std::exchange(other.loopback_, false)) {}
    EchoPath& operator=(EchoPath&&) = delete;
    ~EchoPath() {
        // Unloads the module matched by its source argument; an error is ignored.
        if (loopback_) (void)pulse::unload_module_with("source=speaker.monitor");
    }

    FixedDelay* fixed() { return fixed_.get(); }

private:
    EchoPath() = default;
    std::unique_ptr<FixedDelay> fixed_;
    bool loopback_ = false;
};

struct Peer {
    devserver::testing::PhoenixTestClient control;
    UdpTestPeer udp;
};

// The far end joins voice:1 as "far", opens UDP with its session id and secret, sends a hello and
// a ping, and treats any datagram within 2 s as proof that the relay reaches it.
base::Result<Peer> join_peer(devserver::testing::TestServer& server) {
    auto control = devserver::testing::PhoenixTestClient::connect(server.control_port());
    if (!control) return std::unexpected(std::move(control.error()));
    const auto reply = control->join("voice:1", {{"name", "far"}});
    if (!reply || (*reply)[4]["status"] != "ok") return base::fail("the far end's voice join was refused");
    const auto& response = (*reply)[4]["response"];
    auto udp = UdpTestPeer::open(server.udp_port(), response["session_id"], response["secret_hex"]);
    if (!udp) return std::unexpected(std::move(udp.error()));
    udp->send(proto::HelloBody{});
    udp->send(proto::PingBody{.time_us = 1});
    if (!udp->receive(kPongWait)) return base::fail("the relay did not answer the far end");
    return Peer{std::move(*control), std::move(*udp)};
}

// The member under test and the far end, in a call on one echo path.
struct Call {
    devserver::testing::TestServer server;
    std::optional<Member> member;
    std::optional<Peer> peer;
    std::optional<FarTalker> talker;

    // Plays audio for seconds × 50 slots. The probe reads the member's capture gain in dB, and it
    // comes back as Slot::probe.
    std::vector<Slot> talk(std::span<const float> audio, std::size_t seconds) {
        const auto& stats = *member->engine.stats;
        return talker->talk(audio, seconds * kSlotsPerSecond,
                            [&stats] { return double(stats.capture_gain_db.load(std::memory_order_relaxed)); });
    }
    std::uint64_t overflows() const { return member->engine.stats->capture_overflows->load(); }
    std::uint64_t underruns() const { return member->engine.stats->playback_underruns->load(); }
};

// The member joins on mic and speaker first, then the far peer, then the talker on the peer's UDP
// socket, followed by a 500 ms settle.
base::Result<std::unique_ptr<Call>> start_call(voice::AudioHost& host) {
    auto call = std::make_unique<Call>();
    auto member = join_call(call->server, host, "near", "mic", "speaker");
    if (!member) return std::unexpected(std::move(member.error()).context("the member under test"));
    call->member.emplace(std::move(*member));
    auto peer = join_peer(call->server);
    if (!peer) return std::unexpected(std::move(peer.error()));
    call->peer.emplace(std::move(*peer));
    call->talker.emplace(call->peer->udp);
    std::this_thread::sleep_for(kJoinSettle);
    return call;
}

// Per second of the slots: echo return loss against the far end's level,
// and the largest lift automatic volume applied.
struct Second {
    double return_loss_db = 0;
    double auto_gain_cost_db = 0;
    // Nothing at all arrived: the voice gate stayed shut (all echo taken)
    // or the member's microphone stream stalled; the table counts these.
    bool nothing_sent = false;
};

// Only whole seconds are kept; fewer than 50 leftover slots are dropped. E.g. far speech at -20 dB
// and a heard mean square of 1e-5 (-50 dB) give 30 dB. Lift is the largest finite probe, or 0. A
// second in which nothing is heard gets a loss near far_db + 200.
std::vector<Second> seconds_of(std::span<const Slot> slots, double far_db) {
    std::vector<Second> seconds;
    for (std::size_t start = 0; start + kSlotsPerSecond <= slots.size(); start += kSlotsPerSecond) {
        double heard = 0;
        double lift = 0;
        for (const Slot& slot : slots.subspan(start, kSlotsPerSecond)) {
            heard += slot.heard_mean_square;
            if (std::isfinite(slot.probe)) lift = std::max(lift, slot.probe);
        }
        seconds.push_back({far_db - to_db(heard / double(kSlotsPerSecond)), lift, heard <= 0});
    }
    return seconds;
}

// Mean heard power over the slots, or 0 for an empty span.
double mean_heard(std::span<const Slot> slots) {
    double heard = 0;
    for (const Slot& slot : slots) heard += slot.heard_mean_square;
    return slots.empty() ? 0 : heard / double(slots.size());
}

double at_fraction(std::vector<double> values, double fraction) {
    std::ranges::sort(values);
    return values[std::size_t(fraction * double(values.size() - 1) + 0.5)];
}

struct PathResult {
    Rig rig{};
    unsigned delay_ms = 0;
    Load load{};
    double median_db = 0, tenth_db = 0, worst_db = 0;
    double auto_gain_median_db = 0, auto_gain_worst_db = 0;
    double double_talk_loss_db = 0;
    std::uint64_t overflows = 0, underruns = 0;
    std::size_t seconds_without_audio = 0;
    bool rig_kept_up = true;
};

// The busy loops run for the whole measurement and end last, after the call and the path.
// Sequence: 3 s of adaptation, 10 s measured, 3 s of double talk with near speech played into
// micfeed, 1 s of pause, then 3 s of near speech alone.
base::Result<PathResult> measure_path(voice::AudioHost& host, const Speech& speech, Rig rig, unsigned delay_ms,
                                      Load load) {
    std::optional<BusyCores> busy;
    if (load == Load::busy) busy.emplace();
    auto path = EchoPath::open(rig, delay_ms);
    if (!path) return std::unexpected(std::move(path.error()));
    auto call = start_call(host);
    if (!call) return std::unexpected(std::move(call.error()));
    const double far_db = to_db(mean_power(speech.far));

    (*call)->talk(speech.far, kAdaptSeconds);
    const auto measured = seconds_of((*call)->talk(speech.far, kMeasuredSeconds), far_db);
    // play_into runs on another thread while talk blocks this one; get waits for it to finish and
    // passes on its error.
    auto said = std::async(std::launch::async, [&] { return pulse::play_into("micfeed", speech.near); });
    // During double talk the heard level contains near speech plus any far echo left over.
    const double double_talk = mean_heard((*call)->talk(speech.far, kDoubleTalkSeconds));
    if (auto played = said.get(); !played) return std::unexpected(std::move(played.error()));
    (*call)->talk({}, kPauseSeconds);
    said = std::async(std::launch::async, [&] { return pulse::play_into("micfeed", speech.near); });
    const double near_alone = mean_heard((*call)->talk({}, kNearAloneSeconds));
    if (auto played = said.get(); !played) return std::unexpected(std::move(played.error()));

    std::vector<double> loss, cost;
    std::size_t without_audio = 0;
    for (const Second& second : measured) {
        loss.push_back(second.return_loss_db);
        cost.push_back(second.auto_gain_cost_db);
        if (second.nothing_sent) ++without_audio;
    }
    // The worst return loss is the lowest one, while the worst auto-gain cost is the highest.
    // Double-talk loss is the near-alone level minus the double-talk level in dB: how much of the
    // near voice is lost while the far end talks.
    return PathResult{
        .rig = rig,
        .delay_ms = delay_ms,
        .load = load,
        .median_db = at_fraction(loss, 0.5),
        .tenth_db = at_fraction(loss, 0.1),
        .worst_db = *std::ranges::min_element(loss),
        .auto_gain_median_db = at_fraction(cost, 0.5),
        .auto_gain_worst_db = *std::ranges::max_element(cost),
        .double_talk_loss_db = to_db(near_alone) - to_db(double_talk),
        .overflows = (*call)->overflows(),
        .underruns = (*call)->underruns(),
        .seconds_without_audio = without_audio,
        .rig_kept_up = !path->fixed() || path->fixed()->kept_up(),
    };
}

struct MoveResult {
    Load load{};
    std::optional<double> recovery_seconds;  // none: never 25 dB again
    double worst_auto_gain_cost_db = 0;
    double before_db = 0;
    std::uint64_t overflows = 0, underruns = 0;
};

// A fixed path that grows by 30 ms mid-call: the time from the move to the
// first second (in steps of 100 ms) of 25 dB again.
base::Result<MoveResult> measure_move(voice::AudioHost& host, const Speech& speech, Load load) {
    std::optional<BusyCores> busy;
    if (load == Load::busy) busy.emplace();
    auto path = EchoPath::open(Rig::fixed, kMovedPathMs);
    if (!path) return std::unexpected(std::move(path.error()));
    auto call = start_call(host);
    if (!call) return std::unexpected(std::move(call.error()));
    const double far_db = to_db(mean_power(speech.far));

    (*call)->talk(speech.far, kAdaptSeconds);
    const auto before = seconds_of((*call)->talk(speech.far, kBeforeMoveSeconds), far_db);
    path->fixed()->lengthen(kPathMoveMs);
    const auto after = (*call)->talk(speech.far, kAfterMoveSeconds);

    MoveResult result{.load = load, .overflows = (*call)->overflows(), .underruns = (*call)->underruns()};
    std::vector<double> before_loss;
    for (const Second& second : before) before_loss.push_back(second.return_loss_db);
    result.before_db = at_fraction(before_loss, 0.5);
    for (std::size_t start = 0; start + kSlotsPerSecond <= after.size(); start += kWindowStepSlots) {
        // A span of exactly 50 slots yields exactly one Second.
        const auto window = seconds_of(std::span(after).subspan(start, kSlotsPerSecond), far_db).front();
        result.worst_auto_gain_cost_db = std::max(result.worst_auto_gain_cost_db, window.auto_gain_cost_db);
        if (!result.recovery_seconds && window.return_loss_db >= kRecoveredDb)
            result.recovery_seconds = double(start) / double(kSlotsPerSecond);
    }
    return result;
}

const char* mark(bool met) { return met ? "met" : "MISSED"; }

void print_paths(const std::vector<PathResult>& results) {
    std::printf("\nEcho return loss per second of far-end talk (%zu s measured after %zu s), default processing\n",
                kMeasuredSeconds, kAdaptSeconds);
    std::printf("%-10s %6s %-5s | %7s %-13s | %7s %-13s | %6s | %-22s | %-16s | %5s %5s\n", "rig", "path", "load",
                "median", "goal", "10th", "goal", "worst", "auto gain cost med/max", "double-talk loss", "overf",
                "under");
    for (const PathResult& r : results) {
        // The 40 ms path is judged against the stricter 35 dB median goal.
        const double median_goal = r.delay_ms == kShortPathMs ? kMedianGoal40Db : kMedianGoalDb;
        char median_goal_text[32], tenth_goal_text[32], double_talk_text[32];
        std::snprintf(median_goal_text, sizeof median_goal_text, ">= %.0f %s", median_goal,
                      mark(r.median_db >= median_goal));
        std::snprintf(tenth_goal_text, sizeof tenth_goal_text, ">= %.0f %s", kTenthGoalDb,
                      mark(r.tenth_db >= kTenthGoalDb));
        std::snprintf(double_talk_text, sizeof double_talk_text, "%5.1f (<= %.0f %s)", r.double_talk_loss_db,
                      kDoubleTalkLossGoalDb, mark(r.double_talk_loss_db <= kDoubleTalkLossGoalDb));
        std::printf(
            "%-10s %3u ms %-5s | %7.1f %-13s | %7.1f %-13s | %6.1f | %9.1f / %-10.1f | %-16s | %5llu %5llu | %zu%s\n",
            rig_name(r.rig), r.delay_ms, load_name(r.load), r.median_db, median_goal_text, r.tenth_db, tenth_goal_text,
            r.worst_db, r.auto_gain_median_db, r.auto_gain_worst_db, double_talk_text,
            static_cast<unsigned long long>(r.overflows), static_cast<unsigned long long>(r.underruns),
            r.seconds_without_audio, r.rig_kept_up ? "" : "  (the fixed rig fell behind)");
    }
}

void print_moves(const std::vector<MoveResult>& results) {
    std::printf(
        "(overf: microphone samples dropped at the full capture ring; under: playback callbacks that ran dry; silent "
        "s:\n"
        "measured seconds in which the member sent nothing: its gate stayed shut, or its microphone stalled)\n");
    std::printf("\nA fixed %u ms path that grows by %u ms mid-call\n", kMovedPathMs, kPathMoveMs);
    std::printf("%-5s | %-13s | %-28s | %-30s | %5s %5s\n", "load", "before median", "25 dB again after",
                "worst auto gain cost (1 s)", "overf", "under");
    for (const MoveResult& r : results) {
        char recovery[48], cost[48];
        if (r.recovery_seconds)
            std::snprintf(recovery, sizeof recovery, "%4.1f s (<= %.0f s %s)", *r.recovery_seconds,
                          kRecoveryGoalSeconds, mark(*r.recovery_seconds <= kRecoveryGoalSeconds));
        else
            std::snprintf(recovery, sizeof recovery, "never in %zu s (MISSED)", kAfterMoveSeconds);
        std::snprintf(cost, sizeof cost, "%5.1f dB (<= %.0f dB %s)", r.worst_auto_gain_cost_db, kAutoGainCostGoalDb,
                      mark(r.worst_auto_gain_cost_db <= kAutoGainCostGoalDb));
        std::printf("%-5s | %10.1f dB | %-28s | %-30s | %5llu %5llu\n", load_name(r.load), r.before_db, recovery, cost,
                    static_cast<unsigned long long>(r.overflows), static_cast<unsigned long long>(r.underruns));
    }
}

}  // namespace
}  // namespace zarvi::bench

// Builds the speech once, then for each load runs every rig and path length followed by the move
// test; the first error stops the run with exit 1, and tables are printed only when all runs
// succeed.
int main() {
    using namespace zarvi;
    using namespace zarvi::bench;
    if (auto reason = voice::pulse::unavailable_reason()) {
        std::printf("echo bench skipped: %s\n", reason->c_str());
        return 0;
    }
    // Far and near speech use different voices and different words.
    auto far = spoken("hello from the other side of the call, tomorrow brings light rain in the morning", "en-us+f3");
    auto near = spoken("one two three four five, the quick brown fox jumps over the lazy dog", "en");
    if (!far || !near) {
        std::fprintf(stderr, "echo bench: no test speech\n");
        return 1;
    }
    const Speech speech{std::move(*far), std::move(*near)};
    auto host = voice::make_miniaudio_host();
    std::vector<PathResult> paths;
    std::vector<MoveResult> moves;
    for (const Load load : {Load::quiet, Load::busy}) {
        for (const Rig rig : {Rig::loopback, Rig::fixed}) {
            for (const unsigned delay_ms : kPathsMs) {
                auto result = measure_path(*host, speech, rig, delay_ms, load);
                if (!result) {
                    std::fprintf(stderr, "echo bench: %s %u ms %s: %s\n", rig_name(rig), delay_ms, load_name(load),
                                 result.error().to_string().c_str());
                    return 1;
                }
                paths.push_back(*result);
            }
        }
        auto moved = measure_move(*host, speech, load);
        if (!moved) {
            std::fprintf(stderr, "echo bench: moving path %s: %s\n", load_name(load),
                         moved.error().to_string().c_str());
            return 1;
        }
        moves.push_back(*moved);
    }
    print_paths(paths);
    print_moves(moves);
    return 0;
}
