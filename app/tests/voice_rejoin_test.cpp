// Rejoining a voice room after the voice session or the connection was lost,
// through the headless host, against a local voice server that can go away
// and come back on the same address, and a private sound server.
#include <gtest/gtest.h>

#include "pulse_support.hpp"
#include "support/headless_client.hpp"
#include "zarvi/devserver/testing/test_server.hpp"

namespace zarvi::app {
namespace {

using namespace std::chrono_literals;
using devserver::testing::TestServer;
using testing::eventually;
using testing::HeadlessClient;
using testing::in_voice;
using testing::Json;
using Answer = HeadlessClient::Answer;

// The exact answer the host gives to a join_voice made while it reconnects;
// JoiningWhileReconnectingIsRefusedAndKeepsThePendingRejoin compares it letter for letter, so the
// host's wording and this text must change together.
constexpr const char* kReconnectingJoin = "Reconnecting to the server. Join again once it's back.";

// A state counts as reconnecting when it still says "connected" yet carries a non-null
// "reconnecting" entry; stop_server adds the check that at least one attempt failed.
bool reconnecting(const Json& s) { return s["connected"] == true && !s["reconnecting"].is_null(); }
// Settled back in the room: in its voice, with neither a pending "rejoin_room" nor a
// "reconnecting" entry left, so a state that shows voice while either marker remains does not
// pass.
bool back_in(const Json& s, std::uint64_t room) {
    return in_voice(s, room) && s["rejoin_room"].is_null() && s["reconnecting"].is_null();
}

// Each test owns a server it can destroy and rebuild; the address and control port are kept apart
// from it, so the rebuilt server answers where the host already points.
class Rejoin : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp also skips the test body, so no server is started when there is no
        // sound server.
        if (auto reason = voice::pulse::unavailable_reason()) GTEST_SKIP() << *reason;
        server = std::make_unique<TestServer>();
        address = server->address();
        control_port = server->control_port();
    }

    // A host connected as "Ann" and in the voice of room 1.
    void connect_and_join() {
        client = std::make_unique<HeadlessClient>();
        // A command that succeeds answers with a null "ok" value, hence Answer(nullptr).
        ASSERT_EQ(client->call("connect", Json{{"server", address}, {"name", "Ann"}}), Answer(nullptr));
        ASSERT_EQ(client->join_voice(1), Answer(nullptr));
        ASSERT_TRUE(client->wait_state([](const Json& s) { return in_voice(s, 1); }));
    }

    // The server gone: the host keeps trying and shows its pending rejoin.
    void stop_server() {
        // Counted before the server goes, so only states published after its loss can satisfy the
        // wait.
        const std::size_t before = mark();
        server.reset();
        // Waiting for a failure count of at least one means the host has already tried the missing
        // server at least once, not just shown a reconnecting state.
        const auto waiting = wait_since(
            before, [](const Json& s) { return reconnecting(s) && s["reconnecting"]["failures"] >= 1; }, 10s);
        ASSERT_TRUE(waiting) << client->states().back();
        EXPECT_EQ((*waiting)["rejoin_room"], 1);
        EXPECT_EQ((*waiting)["voice"], nullptr);
    }

    // A new server on the same address, with these rooms.
    void restart_server(std::vector<devserver::Room> rooms = devserver::default_rooms()) {
        auto config = TestServer::free_ports();
        // free_ports picks fresh ports; the control port is then set back to the old one, so the
        // address the host stored still reaches the new server.
        config.control_port = control_port;
        config.rooms = std::move(rooms);
        server = std::make_unique<TestServer>(config);
    }

    std::size_t mark() { return client->states().size(); }
    std::optional<Json> wait_since(std::size_t mark, const std::function<bool(const Json&)>& test,
                                   std::chrono::milliseconds limit = 10s) {
        return client->wait_state(test, limit, mark);
    }

    Json stats() {
        const std::string answer = server->admin("stats");
        // The admin answer may carry text before its JSON, so parsing starts at the first brace;
        // the reply must contain one.
        return Json::parse(answer.substr(answer.find('{')));
    }

    std::unique_ptr<TestServer> server;
    std::string address;
    std::uint16_t control_port = 0;
    std::unique_ptr<HeadlessClient> client;
};

TEST_F(Rejoin, ARejoinRefusedWhileConnectedIsGivenUpWithTheRoomsName) {
    ASSERT_NO_FATAL_FAILURE(connect_and_join());
    // Joins are now refused with "full", so the rejoin forced by the topic error below fails while
    // the connection stays up.
    server->admin("refuse-joins voice full");
    const std::size_t before = mark();
    server->admin("topic-error voice:1");
    const auto waiting = wait_since(before, [](const Json& s) { return s["rejoin_room"] == 1; });
    ASSERT_TRUE(waiting);
    EXPECT_EQ((*waiting)["voice"], nullptr);
    const auto failed = wait_since(before, [](const Json& s) { return s["error"].is_string(); });
    ASSERT_TRUE(failed) << client->states().back();
    // The server still lists room 1, so the message names it as "Lobby".
    EXPECT_EQ((*failed)["error"], "Couldn't rejoin Lobby: could not join voice:1: full");
    EXPECT_EQ((*failed)["rejoin_room"], nullptr);
    EXPECT_EQ((*failed)["voice"], nullptr);
    EXPECT_EQ((*failed)["reconnecting"], nullptr);
    EXPECT_EQ(stats()["voice_sessions"], 0);
}

TEST_F(Rejoin, ARoomThatIsGoneAfterTheReconnectionIsNamedTheVoiceRoom) {
    ASSERT_NO_FATAL_FAILURE(connect_and_join());
    ASSERT_NO_FATAL_FAILURE(stop_server());
    const std::size_t before = mark();
    // The new server has only room 2, so room 1 no longer exists: the message falls back to "the
    // voice room" and the host shows the new list of one room.
    restart_server({{.id = 2, .name = "Gaming", .voice_enabled = true}});
    const auto failed = wait_since(before, [](const Json& s) { return s["error"].is_string(); });
    ASSERT_TRUE(failed) << client->states().back();
    EXPECT_EQ((*failed)["error"], "Couldn't rejoin the voice room: could not join voice:1: no such room");
    EXPECT_EQ((*failed)["rejoin_room"], nullptr);
    EXPECT_EQ((*failed)["reconnecting"], nullptr);
    EXPECT_EQ((*failed)["rooms"].size(), 1u);
}

TEST_F(Rejoin, ARejoinThatFailsWhileTheConnectionIsDownIsMadeOnceItIsBack) {
    ASSERT_NO_FATAL_FAILURE(connect_and_join());
    // The relay stops answering, so the rejoin waits in its handshake while
    // the server goes away.
    server->admin("udp drop=1");
    const std::size_t before = mark();
    server->admin("topic-error voice:1");
    // The session count first drops to 0 as the topic error ends the session, then returns to 1
    // when the rejoin joins the topic; stopping the server only then catches the rejoin inside its
    // stalled handshake.
    ASSERT_TRUE(eventually([&] { return stats()["voice_sessions"] == 0; })) << stats();
    ASSERT_TRUE(eventually([&] { return stats()["voice_sessions"] == 1; })) << "the rejoin never joined the topic";
    ASSERT_NO_FATAL_FAILURE(stop_server());
    restart_server();
    // The longer limit covers the host reconnecting and then finishing the rejoin.
    const auto back = wait_since(
        before, [](const Json& s) { return back_in(s, 1); }, 15s);
    ASSERT_TRUE(back) << client->states().back();
    // No state since the fault may show an error: the rejoin that failed along with the connection
    // was retried without being reported.
    for (std::size_t i = before; i < client->states().size(); ++i)
        EXPECT_EQ(client->states()[i]["error"], nullptr) << client->states()[i];
    EXPECT_TRUE(eventually([&] { return stats()["voice_sessions"] == 1; })) << stats();
}

TEST_F(Rejoin, JoiningWhileReconnectingIsRefusedAndKeepsThePendingRejoin) {
    ASSERT_NO_FATAL_FAILURE(connect_and_join());
    ASSERT_NO_FATAL_FAILURE(stop_server());
    // The room-2 join is refused outright and must not replace the pending rejoin of room 1.
    const auto joined = client->call("join_voice", Json{{"roomId", 2}});
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error(), kReconnectingJoin);
    const auto shown = client->call("get_state");
    ASSERT_TRUE(shown);
    EXPECT_EQ((*shown)["rejoin_room"], 1);
    EXPECT_EQ((*shown)["voice"], nullptr);
    EXPECT_EQ((*shown)["error"], nullptr);

    // Once the server is back, the pending room is the one joined.
    const std::size_t before = mark();
    restart_server();
    ASSERT_TRUE(wait_since(
        before, [](const Json& s) { return back_in(s, 1); }, 15s))
        << client->states().back();
}

}  // namespace
}  // namespace zarvi::app
