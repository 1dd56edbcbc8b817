// A call between two headless hosts through a local voice server, each with
// a private sound server of its own (PulseAudio, or PipeWire with
// pipewire-pulse): "mic" fed through "micfeed", "speaker" heard on its
// monitor. Ann's server is the one the test runs on; it restarts under her.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <future>
#include <iostream>

#include "pulse_support.hpp"
#include "support/headless_client.hpp"
#include "zarvi/devserver/testing/test_server.hpp"

namespace zarvi::app {
namespace {

using namespace std::chrono_literals;
using devserver::testing::TestServer;
using testing::HeadlessClient;
using testing::in_voice;
using testing::Json;
using Answer = HeadlessClient::Answer;
namespace pulse = voice::pulse;

// Speech through Opus, the gate and a glitchy shared machine keeps well
// above this; the null sinks' silence is exactly 0.
constexpr double kHeardRms = 0.02;
constexpr std::size_t kWindow = pulse::kRate / 4;
// The first words of the speech: one probe of each direction.
constexpr std::size_t kProbeSamples = pulse::kRate * 3 / 2;
// The longer stretch a plain call speaks.
constexpr std::size_t kCallSamples = pulse::kRate * 3;
// Recordings last this much longer than what is said (the call's delay).
constexpr std::size_t kRecordingMargin = pulse::kRate * 3 / 2;
// Waits with a limit for a busy machine; nothing is timed against them.
constexpr auto kRecoveryLimit = 40s;
constexpr auto kProblemShown = 15s;

double loudest_rms(std::span<const float> samples) {
    double loudest = 0;
    for (std::size_t start = 0; start + kWindow <= samples.size(); start += kWindow / 2) {
        double energy = 0;
        for (const float s : samples.subspan(start, kWindow)) energy += double(s) * s;
        loudest = std::max(loudest, std::sqrt(energy / double(kWindow)));
    }
    return loudest;
}

// A headless host whose audio goes to the sound server at `address`.
std::unique_ptr<HeadlessClient> client_on(const std::string& address) {
    const std::string own = std::getenv("PULSE_SERVER");
    setenv("PULSE_SERVER", address.c_str(), 1);
    auto client = std::make_unique<HeadlessClient>();
    setenv("PULSE_SERVER", own.c_str(), 1);
    return client;
}

class TwoClients : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto reason = pulse::unavailable_reason()) GTEST_SKIP() << *reason;
        spoken_ = pulse::speech();
        // parecord under pipewire-pulse cuts recordings at 6.144 s.
        ASSERT_GT(spoken_.size(), kCallSamples);
        auto second = pulse::SecondServer::start();
        ASSERT_TRUE(second) << second.error().to_string();
        bob_server_.emplace(std::move(*second));
        ann_ = client_on(std::getenv("PULSE_SERVER"));
        bob_ = client_on(bob_server_->address());
        using Named = std::pair<HeadlessClient*, const char*>;
        for (const auto& [client, name] : {Named{ann_.get(), "Ann"}, Named{bob_.get(), "Bob"}}) {
            ASSERT_EQ(client->call("connect", Json{{"server", server_.address()}, {"name", name}}), Answer(nullptr));
            ASSERT_EQ(client->join_voice(1), Answer(nullptr)) << name;
            ASSERT_TRUE(client->wait_state([](const Json& s) { return in_voice(s, 1); })) << name;
        }
        // The call is up once both hear each other; a busy machine may take
        // a moment for the first audio.
        ASSERT_TRUE(time_until_heard_both_ways()) << "no audio both ways after joining";
    }

    struct Heard {
        double by_bob = 0;  // what Ann said, on Bob's speaker
        double by_ann = 0;
        bool both() const { return by_bob > kHeardRms && by_ann > kHeardRms; }
    };

    // Both speak the probe at once; each records the other's speaker.
    Heard speak_both_ways(std::size_t samples) {
        const std::span<const float> words(spoken_.data(), samples);
        const std::size_t recording = samples + kRecordingMargin;
        auto on_bob = std::async(std::launch::async, [&] {
            return pulse::record_from("speaker.monitor", recording, bob_server_->address());
        });
        auto on_ann = std::async(std::launch::async, [&] { return pulse::record_from("speaker.monitor", recording); });
        std::this_thread::sleep_for(200ms);  // the recorders are listening
        auto ann_says = std::async(std::launch::async, [&] { return pulse::play_into("micfeed", words); });
        auto bob_says =
            std::async(std::launch::async, [&] { return pulse::play_into("micfeed", words, bob_server_->address()); });
        Heard heard;
        // A failed playback or recording is a server still coming back.
        (void)ann_says.get();
        (void)bob_says.get();
        if (auto samples_bob = on_bob.get()) heard.by_bob = loudest_rms(*samples_bob);
        if (auto samples_ann = on_ann.get()) heard.by_ann = loudest_rms(*samples_ann);
        return heard;
    }

    // Probes until both hear each other; the time it took, or nothing.
    std::optional<std::chrono::milliseconds> time_until_heard_both_ways() {
        const auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < kRecoveryLimit) {
            if (speak_both_ways(kProbeSamples).both()) {
                return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            }
        }
        return std::nullopt;
    }

    // Nothing of the session but the streams changed.
    void expect_session_kept(const Json& before) {
        const auto now = ann_->call("get_state");
        ASSERT_TRUE(now);
        EXPECT_EQ((*now)["voice"]["room_id"], before["voice"]["room_id"]);
        EXPECT_EQ((*now)["voice"]["session_id"], before["voice"]["session_id"]) << "voice was rejoined";
        EXPECT_EQ((*now)["voice"]["input_device"], "mic");
        EXPECT_EQ((*now)["voice"]["output_device"], "speaker");
        EXPECT_EQ((*now)["muted"], before["muted"]);
        EXPECT_EQ((*now)["deafened"], before["deafened"]);
        const auto listed = ann_->call("list_audio_devices");
        ASSERT_TRUE(listed) << listed.error();
        EXPECT_NE(listed->dump().find("\"mic\""), std::string::npos) << *listed;
    }

    // The time includes up to one probe that started too early.
    void report_recovery(const char* what, std::chrono::milliseconds took) {
        const std::string text = std::to_string(double(took.count()) / 1000);
        RecordProperty("recovery_seconds", text);
        std::cout << pulse::server_kind() << ": audio both ways again within " << text << " s of " << what << "\n";
    }

    std::vector<float> spoken_;
    TestServer server_;
    std::optional<pulse::SecondServer> bob_server_;
    std::unique_ptr<HeadlessClient> ann_;
    std::unique_ptr<HeadlessClient> bob_;
};

TEST_F(TwoClients, HearEachOther) {
    const auto heard = speak_both_ways(kCallSamples);
    EXPECT_GT(heard.by_bob, kHeardRms) << "Ann's speech on Bob's speaker";
    EXPECT_GT(heard.by_ann, kHeardRms) << "Bob's speech on Ann's speaker";
}

TEST_F(TwoClients, ACallSurvivesARestartOfTheSoundServer) {
    ASSERT_EQ(
        ann_->call("set_audio_processing", Json{{"processing", Json::parse(R"([false, {"strong": null}, false])")}}),
        Answer(nullptr));
    const auto before = ann_->call("get_state");
    ASSERT_TRUE(before);

    const auto restarted = pulse::restart_server();
    ASSERT_TRUE(restarted) << restarted.error().to_string();
    // The list answers as soon as the server is back.
    const auto listed = ann_->call("list_audio_devices");
    EXPECT_TRUE(listed) << listed.error();

    const auto took = time_until_heard_both_ways();
    ASSERT_TRUE(took) << "no audio both ways within " << kRecoveryLimit.count() << " s of the restart";
    report_recovery("the restart", *took);
    expect_session_kept(*before);
    EXPECT_TRUE(ann_->wait_state([](const Json& s) { return s["error"].is_null(); }, 15s, ann_->states().size() - 1));
}

TEST_F(TwoClients, ASoundServerAwayShowsTheProblemUntilItIsBack) {
    const auto before = ann_->call("get_state");
    ASSERT_TRUE(before);
    const std::size_t mark = ann_->states().size();
    const auto stopped = pulse::stop_server();
    ASSERT_TRUE(stopped) << stopped.error().to_string();
    const auto shown = ann_->wait_state([](const Json& s) { return s["error"].is_string(); }, kProblemShown, mark);
    ASSERT_TRUE(shown) << "no device problem shown while the sound server is away";
    std::cout << pulse::server_kind() << ": shown while away: " << (*shown)["error"] << "\n";
    EXPECT_FALSE(ann_->call("list_audio_devices")) << "a list without a server";

    const auto started = pulse::start_server();
    ASSERT_TRUE(started) << started.error().to_string();
    const auto returned = std::chrono::steady_clock::now();
    const std::size_t back = ann_->states().size();
    const auto took = time_until_heard_both_ways();
    ASSERT_TRUE(took) << "no audio both ways within " << kRecoveryLimit.count() << " s of the server's return";
    report_recovery("the server's return", *took);
    std::size_t cleared = 0;
    ASSERT_TRUE(ann_->wait_state([](const Json& s) { return s["error"].is_null(); }, 15s, back, &cleared))
        << ann_->states().back();
    // The streams were reopened by the check that cleared the problem.
    const auto reopened = ann_->state_arrivals()[cleared] - returned;
    std::cout << pulse::server_kind() << ": the device problem cleared "
              << double(std::chrono::duration_cast<std::chrono::milliseconds>(reopened).count()) / 1000
              << " s after the server's return\n";
    expect_session_kept(*before);
}

}  // namespace
}  // namespace zarvi::app
