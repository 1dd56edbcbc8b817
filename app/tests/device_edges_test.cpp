// The headless host on a private sound server at the edges of a real
// desktop: a device that comes and goes while the page lists, a sound server
// that stops answering during a call, and a source that opens but delivers
// nothing. A local voice server carries the call; another member listens.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <iostream>
#include <thread>

#include "pulse_support.hpp"
#include "support/headless_client.hpp"
#include "zarvi/devserver/testing/phoenix_test_client.hpp"
#include "zarvi/devserver/testing/test_server.hpp"
#include "zarvi/devserver/testing/udp_test_peer.hpp"

namespace zarvi::app {
namespace {

using namespace std::chrono_literals;
using devserver::testing::PhoenixTestClient;
using devserver::testing::TestServer;
using devserver::testing::UdpTestPeer;
using testing::HeadlessClient;
using testing::in_voice;
using testing::Json;
using Answer = HeadlessClient::Answer;
using Clock = std::chrono::steady_clock;
namespace pulse = voice::pulse;

constexpr int kFlickers = 25;
// A command must answer within this while the sound server is stopped.
constexpr auto kAnswerLimit = 3s;
// Waits for the call to recover or a problem to show; nothing is timed.
constexpr auto kRecoveryLimit = 30s;
constexpr auto kProblemShown = 15s;
// Longer than the device check's 10 s retry after a problem.
constexpr auto kProblemKept = 12s;
// A server on a badly overloaded machine: stopped 450 ms of every 480 ms, so
// every answer comes, but late.
constexpr auto kSlowServerStopped = 450ms;
constexpr auto kSlowServerPeriod = 480ms;
// A device switch waits about 3 s at most for such a server, and a command
// sent meanwhile waits no longer. A sanitizer build runs the program a few
// times slower and may miss a server's waking window; a switch that retried
// after a time-out took 7 s or more, so the wider limit still shows that.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr auto kSlowSwitchLimit = 4500ms;
#else
constexpr auto kSlowSwitchLimit = 3500ms;
#endif
constexpr auto kMuteAfterSwitch = 300ms;
constexpr int kSlowSwitches = 6;

std::string load_source(const std::string& name) {
    return "pactl load-module module-remap-source source_name=" + name +
           " master=micfeed.monitor "
           "source_properties=device.description=" +
           name;
}

// Another member of the room, who only listens.
struct Listener {
    PhoenixTestClient control;
    UdpTestPeer udp;

    static std::optional<Listener> join(TestServer& server, std::uint64_t room) {
        auto control = PhoenixTestClient::connect(server.control_port());
        if (!control) return std::nullopt;
        const auto reply = control->join("voice:" + std::to_string(room), {{"name", "Bob"}});
        if (!reply || (*reply)[4]["status"] != "ok") return std::nullopt;
        const Json& response = (*reply)[4]["response"];
        auto udp = UdpTestPeer::open(server.udp_port(), response["session_id"], response["secret_hex"]);
        if (!udp) return std::nullopt;
        udp->send(proto::HelloBody{});
        udp->send(proto::PingBody{.time_us = 1});
        if (!udp->receive(2s)) return std::nullopt;  // the pong
        return Listener{std::move(*control), std::move(*udp)};
    }

    // Whether speech played into "micfeed" reaches this member from `source`.
    bool hears(std::uint32_t source) {
        const auto spoken = pulse::speech();
        if (spoken.empty()) return false;
        auto played = std::async(std::launch::async, [&] { return pulse::play_into("micfeed", spoken); });
        std::size_t frames = 0;
        while (auto packet = udp.receive(frames == 0 ? 5s : 1s)) {
            if (packet->kind == proto::PacketKind::RelayedAudio && packet->source == source) ++frames;
        }
        (void)played.get();
        return frames > 0;
    }
};

class DeviceEdges : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto reason = pulse::unavailable_reason()) GTEST_SKIP() << *reason;
    }

    void connect() {
        ASSERT_EQ(client_.call("connect", Json{{"server", server_.address()}, {"name", "Ann"}}), Answer(nullptr));
        ASSERT_TRUE(client_.wait_state([](const Json& s) { return s["connected"] == true; }));
    }

    // The voice session id once joined, or 0.
    std::uint32_t join_voice() {
        const std::size_t before = mark();
        if (client_.call("join_voice", Json{{"roomId", 1}}) != Answer(nullptr)) return 0;
        const auto joined = client_.wait_state([](const Json& s) { return in_voice(s, 1); }, 10s, before);
        return joined ? (*joined)["voice"]["session_id"].get<std::uint32_t>() : 0;
    }

    std::size_t mark() const { return client_.states().size(); }

    // Sends the command and waits at most the limit for its answer; the
    // answer and how long it took.
    std::pair<Answer, std::chrono::milliseconds> timed(const std::string& command, Json args = Json::object()) {
        const auto start = Clock::now();
        auto answer = client_.call(command, std::move(args), kAnswerLimit);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        std::cout << pulse::server_kind() << ", server stopped: " << command << " answered in "
                  << double(took.count()) / 1000 << " s: " << (answer ? answer->dump() : answer.error()) << "\n";
        return {std::move(answer), took};
    }

    TestServer server_;
    HeadlessClient client_;
};

TEST_F(DeviceEdges, ListingWhileADeviceComesAndGoesNeverEndsTheProgram) {
    std::atomic<bool> done{false};
    std::thread flicker([&] {
        for (int i = 0; i < kFlickers; ++i) {
            (void)pulse::run(load_source("flicker"));
            std::this_thread::sleep_for(std::chrono::milliseconds(20 * (i % 4)));
            (void)pulse::unload_module_with("source_name=flicker");
        }
        done = true;
    });
    int lists = 0;
    while (!done) {
        const auto listed = client_.call("list_audio_devices");
        ASSERT_TRUE(listed || listed.error().find("no answer") == std::string::npos) << listed.error();
        ++lists;
    }
    flicker.join();
    RecordProperty("lists", lists);
    const auto listed = client_.call("list_audio_devices");
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_NE(listed->dump().find("\"mic\""), std::string::npos);
}

TEST_F(DeviceEdges, EveryCommandAnswersInTimeWhileTheSoundServerIsStoppedAndTheCallRecovers) {
    connect();
    auto bob = Listener::join(server_, 1);
    ASSERT_TRUE(bob);
    ASSERT_NE(join_voice(), 0u);

    auto frozen = pulse::FrozenServer::freeze();
    ASSERT_TRUE(frozen) << frozen.error().to_string();
    const auto stopped_at = mark();
    const auto listed = timed("list_audio_devices");
    EXPECT_FALSE(listed.first) << "a list from a server that answers nothing";
    EXPECT_LT(listed.second, kAnswerLimit);
    const auto muted = timed("set_voice_state", Json{{"muted", true}, {"deafened", false}});
    EXPECT_EQ(muted.first, Answer(nullptr));
    EXPECT_LT(muted.second, kAnswerLimit);
    const auto switched = timed("set_audio_devices", Json{{"input", "monitor of speaker"}, {"output", nullptr}});
    EXPECT_FALSE(switched.first) << "a switch on a server that answers nothing";
    EXPECT_LT(switched.second, kAnswerLimit);
    const auto shown = client_.wait_state(
        [](const Json& s) {
            return s["error"].is_string() && s["error"].get<std::string>().find("sound server") != std::string::npos;
        },
        kProblemShown, stopped_at);
    EXPECT_TRUE(shown) << client_.states().back();
    const auto left = timed("leave_voice");
    EXPECT_EQ(left.first, Answer(nullptr));
    EXPECT_LT(left.second, kAnswerLimit);
    const auto rejoined = timed("join_voice", Json{{"roomId", 1}});
    EXPECT_FALSE(rejoined.first) << "a join without devices";
    EXPECT_LT(rejoined.second, kAnswerLimit);

    frozen->thaw();
    ASSERT_EQ(client_.call("set_audio_devices", Json{{"input", nullptr}, {"output", nullptr}}), Answer(nullptr));
    ASSERT_EQ(client_.call("set_voice_state", Json{{"muted", false}, {"deafened", false}}), Answer(nullptr));
    std::uint32_t session = 0;
    const auto until = Clock::now() + kRecoveryLimit;
    while (session == 0 && Clock::now() < until) {
        session = join_voice();
        if (session == 0) std::this_thread::sleep_for(500ms);
    }
    ASSERT_NE(session, 0u) << "no join once the server runs again";
    EXPECT_TRUE(bob->hears(session)) << "no speech from the microphone after the server ran again";
}

TEST_F(DeviceEdges, ACallKeptThroughAStoppedServerCarriesSpeechAgainOnceItRunsOn) {
    connect();
    auto bob = Listener::join(server_, 1);
    ASSERT_TRUE(bob);
    const std::uint32_t session = join_voice();
    ASSERT_NE(session, 0u);
    auto frozen = pulse::FrozenServer::freeze();
    ASSERT_TRUE(frozen) << frozen.error().to_string();
    const auto stopped_at = mark();
    EXPECT_TRUE(client_.wait_state([](const Json& s) { return s["error"].is_string(); }, kProblemShown, stopped_at))
        << client_.states().back();
    frozen->thaw();

    bool heard = false;
    const auto until = Clock::now() + kRecoveryLimit;
    while (!heard && Clock::now() < until) heard = bob->hears(session);
    EXPECT_TRUE(heard) << "no speech from the microphone after the server ran again";
    const auto now = client_.call("get_state");
    ASSERT_TRUE(now);
    EXPECT_EQ((*now)["voice"]["session_id"], session) << "voice was rejoined";
}

TEST_F(DeviceEdges, SwitchesAndMutesAnswerInTimeWhileTheServerAnswersLateAndLeaveNoDeviceThreadBehind) {
    connect();
    ASSERT_NE(join_voice(), 0u);
    const std::string host = std::to_string(client_.pid());
    auto device_threads = [&] {
        return std::pair(pulse::threads_named("zarvi-capture", host), pulse::threads_named("zarvi-playback", host));
    };
    const auto before = device_threads();
    const std::pair<std::size_t, std::size_t> one_each{1, 1};
    ASSERT_EQ(before, one_each);
    {
        auto slow = pulse::SlowServer::start(kSlowServerStopped, kSlowServerPeriod);
        ASSERT_TRUE(slow) << slow.error().to_string();
        const char* inputs[] = {"monitor of speaker", "mic"};
        for (int i = 0; i < kSlowSwitches; ++i) {
            const auto start = Clock::now();
            const int switched = client_.send("set_audio_devices", Json{{"input", inputs[i % 2]}, {"output", nullptr}});
            std::this_thread::sleep_for(kMuteAfterSwitch);
            const int muted = client_.send("set_voice_state", Json{{"muted", i % 2 == 0}, {"deafened", false}});
            const auto switch_answer = client_.answer(switched);
            const auto switch_took = Clock::now() - start;
            const auto mute_answer = client_.answer(muted);
            const auto mute_took = Clock::now() - start;
            std::cout << pulse::server_kind() << ", server answering late: switch to " << inputs[i % 2]
                      << " answered in " << std::chrono::duration<double>(switch_took).count() << " s ("
                      << (switch_answer ? switch_answer->dump() : switch_answer.error()) << "), mute in "
                      << std::chrono::duration<double>(mute_took).count() << " s\n";
            EXPECT_LT(switch_took, kSlowSwitchLimit) << inputs[i % 2];
            EXPECT_LT(mute_took, kSlowSwitchLimit) << inputs[i % 2];
            EXPECT_EQ(mute_answer, Answer(nullptr));
        }
    }

    // Once the server keeps time again, the session comes back to one stream
    // per direction, each with its one device thread.
    Answer reset = std::unexpected(std::string("not yet"));
    const auto until = Clock::now() + kRecoveryLimit;
    while (!reset && Clock::now() < until) {
        reset = client_.call("set_audio_devices", Json{{"input", nullptr}, {"output", nullptr}});
        if (!reset) std::this_thread::sleep_for(500ms);
    }
    ASSERT_EQ(reset, Answer(nullptr));
    EXPECT_TRUE(testing::eventually([&] { return device_threads() == before; }, kProblemShown));
    const auto after = device_threads();
    std::cout << pulse::server_kind() << ": device threads before " << before.first << " + " << before.second
              << ", after " << after.first << " + " << after.second << "\n";
}

TEST_F(DeviceEdges, ASourceThatOpensButDeliversNothingIsShownAndRetriedLessOften) {
    // pipewire-pulse keeps a source that a stream records from running.
    if (pulse::server_kind() == "pipewire") GTEST_SKIP() << "PipeWire does not suspend a source in use";
    connect();
    ASSERT_NE(join_voice(), 0u);
    const auto before = mark();
    ASSERT_TRUE(pulse::run("pactl suspend-source mic 1"));
    const auto shown = client_.wait_state(
        [](const Json& s) {
            return s["error"].is_string() &&
                   s["error"].get<std::string>().find("the microphone mic") != std::string::npos;
        },
        kRecoveryLimit, before);
    ASSERT_TRUE(shown) << client_.states().back();
    std::cout << pulse::server_kind() << ": shown: " << (*shown)["error"] << "\n";
    // The problem stays through the retries (10 s apart), never cleared by a
    // reopen that seemed to work.
    std::size_t shown_at = 0;
    ASSERT_TRUE(client_.wait_state([&](const Json& s) { return s == *shown; }, 1s, before, &shown_at));
    std::this_thread::sleep_for(kProblemKept);
    const auto states = client_.states();
    for (std::size_t i = shown_at; i < states.size(); ++i) {
        EXPECT_TRUE(states[i]["error"].is_string()) << "cleared while the source delivers nothing: " << states[i];
    }

    ASSERT_TRUE(pulse::run("pactl suspend-source mic 0"));
    EXPECT_TRUE(client_.wait_state([](const Json& s) { return in_voice(s, 1) && s["error"].is_null(); }, kRecoveryLimit,
                                   client_.states().size() - 1))
        << client_.states().back();
}

}  // namespace
}  // namespace zarvi::app
