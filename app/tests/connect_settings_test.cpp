// Device and processing choices made before and while `connect` waits for
// the server reach the new session: through the headless host, against a
// local voice server held still (stopped) for the attempt, and a private
// sound server whose devices show which microphone the session opens.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "pulse_support.hpp"
#include "support/headless_client.hpp"
#include "zarvi/devserver/testing/devserver_process.hpp"

namespace zarvi::app {
namespace {

using namespace std::chrono_literals;
using devserver::testing::DevserverProcess;
using testing::HeadlessClient;
using testing::Json;
using Answer = HeadlessClient::Answer;

// Long enough for the attempt to be waiting on the stopped server.
constexpr auto kHeld = 300ms;

Json devices(std::optional<std::string> input) {
    return Json{{"input", input ? Json(*input) : Json()}, {"output", nullptr}};
}

// A voice server that can be stopped while a connection attempt waits on it.
class HeldServer {
public:
    HeldServer() : process_(ZARVI_DEVSERVER_BINARY, {"--port", "0", "--udp-port", "0", "--admin-port", "0"}) {
        const Json ports = Json::parse(process_.first_line(10s), nullptr, false);
        if (ports.is_object()) address_ = "127.0.0.1:" + std::to_string(ports.value("control_port", 0));
    }
    const std::string& address() const { return address_; }
    void hold() { process_.send_signal(SIGSTOP); }
    void release() { process_.send_signal(SIGCONT); }

private:
    DevserverProcess process_;
    std::string address_;
};

TEST(ConnectSettings, ChoicesMadeBeforeOrDuringTheAttemptReachTheNewSession) {
    if (auto reason = voice::pulse::unavailable_reason()) GTEST_SKIP() << *reason;
    struct Case {
        const char* what;
        std::optional<std::string> before;               // saved before connect
        std::vector<std::optional<std::string>> during;  // chosen while the attempt waits
        const char* opened;                              // the microphone the session opens
    } cases[] = {
        {"saved before connect", "monitor of speaker", {}, "Monitor of speaker"},
        {"chosen during the attempt", std::nullopt, {"monitor of speaker"}, "Monitor of speaker"},
        {"chosen twice during the attempt",
         std::nullopt,
         {"no such microphone", "monitor of speaker"},
         "Monitor of speaker"},
        {"chosen and undone during the attempt", std::nullopt, {"monitor of speaker", std::nullopt}, "mic"},
    };
    HeldServer server;
    ASSERT_FALSE(server.address().empty());
    for (const auto& c : cases) {
        HeadlessClient client;
        if (c.before) {
            ASSERT_EQ(client.call("set_audio_devices", devices(c.before)), Answer(nullptr)) << c.what;
        }
        server.hold();
        const int connecting = client.send("connect", Json{{"server", server.address()}, {"name", "Ann"}});
        std::this_thread::sleep_for(kHeld);
        // Without a session these are only stored, and answered at once.
        for (const auto& input : c.during)
            EXPECT_EQ(client.call("set_audio_devices", devices(input), 5s), Answer(nullptr)) << c.what;
        EXPECT_EQ(client.call("set_audio_processing",
                              Json{{"processing", Json::parse(R"([false, {"strong": null}, false])")}}, 5s),
                  Answer(nullptr))
            << c.what;
        server.release();
        ASSERT_EQ(client.answer(connecting), Answer(nullptr)) << c.what;

        ASSERT_EQ(client.join_voice(1), Answer(nullptr)) << c.what;
        const auto joined = client.wait_state([](const Json& s) { return !s["voice"].is_null(); });
        ASSERT_TRUE(joined) << c.what;
        EXPECT_EQ((*joined)["voice"]["input_device"], c.opened) << c.what;
        EXPECT_EQ((*joined)["error"], nullptr) << c.what;
    }
}

}  // namespace
}  // namespace zarvi::app
