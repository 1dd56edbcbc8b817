// The nine commands through the headless host, as the page would call them.
#include <gtest/gtest.h>

#include "support/headless_client.hpp"

namespace zarvi::app {
namespace {

using namespace std::chrono_literals;
using testing::HeadlessClient;
using testing::Json;
using Answer = HeadlessClient::Answer;

// The snapshot a fresh host reports: disconnected, with no rooms, no voice session and no error.
// Later tests compare whole answers against it, so any new field must be added here.
const Json kInitial = Json::parse(R"({"connected":false,"server":"","name":"","rooms":[],"muted":false,
    "deafened":false,"voice":null,"reconnecting":null,"rejoin_room":null,"error":null})");

// Disconnecting when never connected still answers null, and a second time too.
TEST(Headless, AnswersTheInitialSnapshotAndDisconnectsTwice) {
    HeadlessClient client;
    EXPECT_EQ(client.call("get_state"), Answer(kInitial));
    EXPECT_EQ(client.call("disconnect"), Answer(nullptr));
    EXPECT_EQ(client.call("disconnect"), Answer(nullptr));
    // Waits for any state from index 1 on, so at least two have been published. It then expects
    // exactly two, each the unchanged initial snapshot.
    ASSERT_TRUE(client.wait_state([](const Json&) { return true; }, 5s, 1));
    EXPECT_EQ(client.states(), (std::vector<Json>{kInitial, kInitial}));
}

// Each case pins the exact error text. Command names match case-sensitively. Argument checks run
// before the connection check, so only well-formed arguments reach "not connected". A name of only
// spaces is refused as empty.
TEST(Headless, RefusesUnknownCommandsAndBadArguments) {
    HeadlessClient client;
    struct Case {
        const char* command;
        const char* args;
        const char* error;
    } cases[] = {
        {"Get_state", "{}", "Command Get_state not found"},
        {"get_states", "{}", "Command get_states not found"},
        {"connect", R"({"server": "x"})",
         "invalid args `name` for command `connect`: command connect missing required key name"},
        {"connect", R"({"name": "x"})",
         "invalid args `server` for command `connect`: command connect missing required key server"},
        {"connect", R"({"server": 5, "name": "x"})",
         "invalid args `server` for command `connect`: invalid type: integer `5`, expected a string"},
        {"connect", R"({"server": "x", "name": "   "})", "enter a name"},
        {"join_voice", "{}",
         "invalid args `roomId` for command `join_voice`: command join_voice missing required key roomId"},
        {"join_voice", R"({"roomId": 1.0})",
         "invalid args `roomId` for command `join_voice`: invalid type: floating point `1.0`, expected u64"},
        {"join_voice", R"({"roomId": -1})",
         "invalid args `roomId` for command `join_voice`: invalid value: integer `-1`, expected u64"},
        {"join_voice", R"({"roomId": "3"})",
         R"(invalid args `roomId` for command `join_voice`: invalid type: string "3", expected u64)"},
        {"join_voice", R"({"roomId": 3})", "not connected"},
        {"leave_voice", "{}", "not connected"},
        {"set_voice_state", R"({"muted": true})",
         "invalid args `deafened` for command `set_voice_state`: command set_voice_state missing required key "
         "deafened"},
        {"set_voice_state", R"({"muted": true, "deafened": false})", "not connected"},
        {"set_audio_devices", R"({"input": 1})",
         "invalid args `input` for command `set_audio_devices`: invalid type: integer `1`, expected a string"},
        {"set_audio_processing", R"({"processing": [true, "strong"]})",
         "invalid args `processing` for command `set_audio_processing`: invalid length 2, expected struct Processing "
         "with 3 elements"},
    };
    // Comparing against Answer(std::unexpected(...)) checks the whole error string, so any change
    // of wording fails that case.
    for (const auto& c : cases) {
        EXPECT_EQ(client.call(c.command, Json::parse(c.args)), Answer(std::unexpected(c.error))) << c.command << c.args;
    }
    // Settings without a session are kept for the next connect, and succeed.
    EXPECT_EQ(client.call("set_audio_devices", Json::parse(R"({"input": null, "output": null})")), Answer(nullptr));
    // Processing given as an object with all three keys is accepted, unlike the two-element array
    // refused above.
    EXPECT_EQ(client.call("set_audio_processing",
                          Json::parse(R"({"processing": {"echo_cancellation": false, "noise_suppression": "off",
                                          "auto_gain": false}})")),
              Answer(nullptr));
    // Neither setting shows in the snapshot, so the state still equals the initial one.
    EXPECT_EQ(client.call("get_state"), Answer(kInitial));
}

TEST(Headless, AnUnreachableServerNamesTheTrimmedAddress) {
    HeadlessClient client;
    // The server address carries leading spaces and a trailing tab. The error must name it without
    // them.
    const auto answer = client.call("connect", Json{{"server", "  ws://127.0.0.1:1 \t"}, {"name", "Ann"}});
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with("could not connect to ws://127.0.0.1:1: ")) << answer.error();
}

// Neither line is a usable request; the second has no command. The host must answer id 99 with an
// error and keep serving later calls.
TEST(Headless, MalformedRequestLinesAreAnsweredWithAnError) {
    HeadlessClient client;
    client.send_line("not json");
    client.send_line(R"({"id": 99, "args": {}})");
    EXPECT_FALSE(client.answer(99));
    EXPECT_EQ(client.call("get_state"), Answer(kInitial));
}

}  // namespace
}  // namespace zarvi::app
