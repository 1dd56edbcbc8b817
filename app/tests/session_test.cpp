// Sessions against a local voice server, through the headless host.
#include <gtest/gtest.h>

#include "support/headless_client.hpp"
#include "zarvi/devserver/testing/phoenix_test_client.hpp"
#include "zarvi/devserver/testing/test_server.hpp"

namespace zarvi::app {
namespace {

using namespace std::chrono_literals;
using devserver::testing::PhoenixTestClient;
using devserver::testing::TestServer;
using testing::eventually;
using testing::HeadlessClient;
using testing::Json;
using Answer = HeadlessClient::Answer;

// These three predicates read a pushed state: during a retry the state still says connected, with
// a non-null "reconnecting" record, so "settled" means connected with no retry under way.
bool connected(const Json& s) { return s["connected"] == true; }
bool reconnecting(const Json& s) { return connected(s) && !s["reconnecting"].is_null(); }
bool settled(const Json& s) { return connected(s) && s["reconnecting"].is_null(); }

// Names come back in the order the state lists the members, so callers compare against that
// listing order and not against join order.
std::vector<std::string> member_names(const Json& state, std::size_t room) {
    std::vector<std::string> names;
    for (const auto& m : state["rooms"][room]["members"]) names.push_back(m["name"]);
    return names;
}

// The admin answer has text before its JSON, so parsing starts at the first '{'; with no '{' at
// all, find gives npos and substr throws std::out_of_range.
Json stats(TestServer& server) {
    const std::string answer = server.admin("stats");
    return Json::parse(answer.substr(answer.find('{')));
}

// The first room's id is above 2^53 and its name holds a quote, a backslash and a newline, so both
// ids and escaping are checked from end to end; the third field becomes "voice_enabled".
devserver::Config rooms_config() {
    auto config = TestServer::free_ports();
    config.rooms = {{9007199254740993u, "Big \"quoted\" \\ room\nsecond line", true}, {2, "Text", false}};
    return config;
}

TEST(Session, ConnectShowsTheRoomsAndWhoIsInThem) {
    TestServer server(rooms_config());
    HeadlessClient client;
    // Connect trims the spaces and tab around the server address and the name but keeps the inner
    // quotes; Answer(nullptr) is a success whose value is null.
    EXPECT_EQ(client.call("connect", Json{{"server", " \t" + server.address() + " "}, {"name", " Zoë \"Z\" "}}),
              Answer(nullptr));
    const auto first = client.wait_state(connected);
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["server"], server.address());
    EXPECT_EQ((*first)["name"], "Zoë \"Z\"");
    // No one has joined yet, so both rooms arrive with empty member lists.
    EXPECT_EQ((*first)["rooms"], Json::parse(R"([
        {"id": 9007199254740993, "name": "Big \"quoted\" \\ room\nsecond line", "voice_enabled": true, "members": []},
        {"id": 2, "name": "Text", "voice_enabled": false, "members": []}])"));
    // Ids above 2^53 and escapes arrive exactly as written.
    const std::string text = client.state_texts().back();
    // The raw text is checked as well as the parsed value, pinning the exact digits of the id and
    // the escape sequences, with no spaces, as the host wrote them.
    EXPECT_NE(text.find(R"({"id":9007199254740993,"name":"Big \"quoted\" \\ room\nsecond line")"), std::string::npos)
        << text;
    // get_state answers with the same value as the newest pushed state.
    EXPECT_EQ(client.call("get_state"), Answer(client.states().back()));

    // Two control-protocol peers join the topic "voice:" followed by the first room's id, so they
    // show up as that room's members.
    auto bob = PhoenixTestClient::connect(server.control_port());
    auto alice = PhoenixTestClient::connect(server.control_port());
    ASSERT_TRUE(bob && alice);
    ASSERT_TRUE(bob->join("voice:9007199254740993", {{"name", "bob"}}));
    ASSERT_TRUE(alice->join("voice:9007199254740993", {{"name", "Alice"}}));
    const auto both = client.wait_state([](const Json& s) { return s["rooms"][0]["members"].size() == 2; });
    ASSERT_TRUE(both);
    // Alice is listed before bob even though bob joined first.
    EXPECT_EQ(member_names(*both, 0), (std::vector<std::string>{"Alice", "bob"}));
    // The headless client itself has not joined voice, so no member is marked as itself.
    for (const auto& m : (*both)["rooms"][0]["members"]) EXPECT_FALSE(m["is_self"].get<bool>());

    // From here on: the state with only bob in it came before Alice joined.
    const std::size_t before_leave = client.states().size();
    bob->leave("voice:9007199254740993");
    const auto one =
        client.wait_state([](const Json& s) { return s["rooms"][0]["members"].size() == 1; }, 10s, before_leave);
    ASSERT_TRUE(one);
    EXPECT_EQ(member_names(*one, 0), std::vector<std::string>{"Alice"});
}

// Every command answers null; only set_voice_state is checked for an effect in the pushed state,
// and leave_voice succeeds even outside voice.
TEST(Session, CommandsReachTheWorker) {
    TestServer server;
    HeadlessClient client;
    ASSERT_EQ(client.call("connect", Json{{"server", server.address()}, {"name", "Ann"}}), Answer(nullptr));
    EXPECT_EQ(client.call("set_voice_state", Json{{"muted", true}, {"deafened", true}}), Answer(nullptr));
    EXPECT_TRUE(client.wait_state([](const Json& s) { return s["muted"] == true && s["deafened"] == true; }));
    EXPECT_EQ(client.call("leave_voice"), Answer(nullptr));
    EXPECT_EQ(client.call("set_audio_devices", Json{{"input", "Mic"}, {"output", nullptr}}), Answer(nullptr));
    EXPECT_EQ(
        client.call("set_audio_processing", Json{{"processing", Json::parse(R"([false, {"strong": null}, true])")}}),
        Answer(nullptr));
}

// Both connects are sent before either is answered; both still answer null, but the server ends
// with a single connection and no pushed state ever names "First".
TEST(Session, OnlyTheLastOfTwoQuickConnectsRemains) {
    TestServer server;
    HeadlessClient client;
    const int first = client.send("connect", Json{{"server", server.address()}, {"name", "First"}});
    const int second = client.send("connect", Json{{"server", server.address()}, {"name", "Second"}});
    EXPECT_EQ(client.answer(first), Answer(nullptr));
    EXPECT_EQ(client.answer(second), Answer(nullptr));
    ASSERT_TRUE(client.wait_state([](const Json& s) { return s["name"] == "Second"; }));
    // eventually polls the server's stats, because closing the first session may land after the
    // second one is shown.
    EXPECT_TRUE(eventually([&] { return stats(server)["connections"] == 1; })) << stats(server);
    for (const auto& s : client.states()) EXPECT_NE(s["name"], "First");
    EXPECT_EQ(client.call("get_state").value()["name"], "Second");
}

// A disconnect sent while the connect is still in progress ends that new session: the server drops
// to zero connections and no pushed state ever reads as connected.
TEST(Session, ADisconnectDuringTheAttemptEndsTheNewSession) {
    TestServer server;
    HeadlessClient client;
    const int connecting = client.send("connect", Json{{"server", server.address()}, {"name", "Ann"}});
    EXPECT_EQ(client.call("disconnect"), Answer(nullptr));
    EXPECT_EQ(client.answer(connecting), Answer(nullptr));
    EXPECT_TRUE(eventually([&] { return stats(server)["connections"] == 0; })) << stats(server);
    const auto shown = client.call("get_state");
    ASSERT_TRUE(shown);
    EXPECT_EQ((*shown)["connected"], false);
    for (const auto& s : client.states()) EXPECT_FALSE(connected(s));
}

TEST(Session, ALostConnectionIsRetriedAndComesBack) {
    struct Case {
        const char* fault;
        // An empty reason is accepted for no fault, but the reason must not be empty.
        const char* reason;  // nullptr: the control client's own close reason
    } cases[] = {
        {"close-sockets", nullptr},
        {"topic-close server", "the server dropped the room list"},
        {"topic-error server", "the server dropped the room list"},
    };
    // Each case gets a fresh server and client, so a retry left over from one case cannot satisfy
    // the next.
    for (const auto& c : cases) {
        TestServer server;
        HeadlessClient client;
        ASSERT_EQ(client.call("connect", Json{{"server", server.address()}, {"name", "Ann"}}), Answer(nullptr));
        auto peer = PhoenixTestClient::connect(server.control_port());
        // A peer in room 1 makes the member list non-empty before the fault, so the check that it
        // empties out means something.
        ASSERT_TRUE(peer && peer->join("voice:1", {{"name", "bob"}}));
        ASSERT_TRUE(client.wait_state([](const Json& s) { return s["rooms"][0]["members"].size() == 1; }));

        const std::size_t before = client.states().size();
        server.admin(c.fault);
        const auto lost = client.wait_state(reconnecting, 5s, before);
        ASSERT_TRUE(lost) << c.fault;
        // The first state after the drop reports zero failures, because no retry has failed yet.
        EXPECT_EQ((*lost)["reconnecting"]["failures"], 0) << c.fault;
        if (c.reason)
            EXPECT_EQ((*lost)["reconnecting"]["reason"], c.reason) << c.fault;
        else
            EXPECT_FALSE((*lost)["reconnecting"]["reason"].get<std::string>().empty()) << c.fault;
        // The rooms stay listed, but their members are cleared while the connection is gone.
        for (const auto& room : (*lost)["rooms"]) EXPECT_TRUE(room["members"].empty()) << c.fault;
        // The loss is shown through "reconnecting", not through "error".
        EXPECT_EQ((*lost)["error"], nullptr);

        // Scanning from the same mark finds the state in which the retry has succeeded and
        // "reconnecting" is null again.
        EXPECT_TRUE(client.wait_state(settled, 5s, before)) << c.fault;
    }
}

TEST(Session, AnUnreachableServerIsRetriedWithGrowingPauses) {
    auto server = std::make_unique<TestServer>();
    HeadlessClient client;
    ASSERT_EQ(client.call("connect", Json{{"server", server->address()}, {"name", "Ann"}}), Answer(nullptr));
    ASSERT_TRUE(client.wait_state(settled));
    const std::string address = server->address();
    // Destroying the server closes its port, so each retry fails with a connection error at the
    // saved address.
    server.reset();

    // Failures 1 and 2 come after pauses of 0.5 s and 1 s, each scaled by 0.75 to 1.25.
    std::vector<std::chrono::steady_clock::time_point> seen;
    for (int failures = 1; failures <= 3; ++failures) {
        std::size_t index = 0;
        // Each wait scans from index 0 and reports, through index, where the state with that
        // failure count sits, which is also its position in state_arrivals.
        const auto state = client.wait_state(
            [&](const Json& s) { return reconnecting(s) && s["reconnecting"]["failures"] == failures; }, 10s, 0,
            &index);
        ASSERT_TRUE(state) << failures;
        seen.push_back(client.state_arrivals().at(index));
        EXPECT_TRUE(
            (*state)["reconnecting"]["reason"].get<std::string>().starts_with("could not connect to " + address))
            << (*state)["reconnecting"]["reason"];
    }
    // Only lower bounds are checked, as the gaps also include the connection attempts: 0.5 s ×
    // 0.75 = 375 ms and 1 s × 0.75 = 750 ms.
    EXPECT_GE(seen[1] - seen[0], 375ms);
    EXPECT_GE(seen[2] - seen[1], 750ms);
}

}  // namespace
}  // namespace zarvi::app
