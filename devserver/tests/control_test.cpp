// Phoenix frames on the control socket: replies, heartbeats, joins, leaves.
#include <algorithm>

#include "support.hpp"
#include "zarvi/devserver/testing/test_certificate.hpp"

namespace zarvi::devserver::testing {
namespace {

using namespace std::chrono_literals;

// Each test gets a fresh server, started by the fixture.
class ControlTest : public ::testing::Test {
protected:
    TestServer server;
};

// The heartbeat reply has a null join ref, ref "1" and an empty response.
TEST_F(ControlTest, HeartbeatIsAnsweredOnPhoenix) {
    auto client = connect_to(server);
    const auto reply = client.heartbeat();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, json::parse(R"([null, "1", "phoenix", "phx_reply", {"status": "ok", "response": {}}])"));
}

// Uses WsTestClient directly so the exact text can be compared: the JSON is compact with keys
// sorted, so "response" comes before "status". The voice_state push follows the reply and carries
// join ref "1" with a null ref.
TEST_F(ControlTest, ServerJoinRepliesWithRoomsThenVoiceStateAsCompactSortedJson) {
    auto socket = WsTestClient::connect(server.control_port());
    ASSERT_TRUE(socket) << socket.error().to_string();
    ASSERT_TRUE(socket->send_text(R"(["1","1","server","phx_join",{}])"));
    const auto reply = socket->read(kTestWait);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->text,
              R"(["1","1","server","phx_reply",{"response":{"rooms":[)"
              R"({"id":1,"name":"Lobby","voice_enabled":true},{"id":2,"name":"Gaming","voice_enabled":true},)"
              R"({"id":3,"name":"Music","voice_enabled":true},{"id":4,"name":"Announcements","voice_enabled":false}]},)"
              R"("status":"ok"}])");
    const auto state = socket->read(kTestWait);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->text,
              R"(["1",null,"server","voice_state",{"rooms":[{"presences":{},"room_id":1},{"presences":{},"room_id":2},)"
              R"({"presences":{},"room_id":3},{"presences":{},"room_id":4}]}])");
}

TEST_F(ControlTest, LeaveIsAnsweredAndEndsTheTopic) {
    auto client = connect_to(server);
    ASSERT_TRUE(client.join("server"));
    const auto ref = client.leave("server");
    const auto reply = client.wait_reply(ref);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, json::array({"1", ref, "server", "phx_reply", {{"status", "ok"}, {"response", json::object()}}}));
    // After the leave the topic is no longer joined, so any event on it gets "unmatched topic".
    const auto after = client.request("server", "set_state", json::object());
    ASSERT_TRUE(after);
    EXPECT_EQ((*after)[4], json::parse(R"({"status": "error", "response": {"reason": "unmatched topic"}})"));
}

TEST_F(ControlTest, MalformedFramesAreIgnored) {
    auto client = connect_to(server);
    // Non-JSON text, non-arrays, arrays of four or six elements, and a non-string topic or event
    // are each dropped without an answer.
    for (const char* text : {"not json", "{}", "[]", R"([null, "1", "phoenix", "heartbeat"])",
                             R"([null, "1", "phoenix", "heartbeat", {}, 6])", R"([null, "1", 5, "heartbeat", {}])",
                             R"([null, "1", "phoenix", 7, {}])", R"("server")"}) {
        client.send_raw(text);
    }
    const auto ref = client.push(nullptr, "phoenix", "heartbeat", json::object());
    // Frames are handled in order, so the heartbeat's reply is the first answer.
    const auto first = client.wait_for([](const json&) { return true; });
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)[3], "phx_reply");
    EXPECT_EQ((*first)[1], ref);
}

TEST_F(ControlTest, BadJoinsAreRefusedWithAReason) {
    auto client = connect_to(server);
    const struct {
        const char* topic;
        json payload;
        const char* reason;
    } cases[] = {
        {"lobby", json::object(), "unmatched topic"},
        {"voice:99", {{"name", "Ann"}}, "no such room"},
        {"voice:01", {{"name", "Ann"}}, "no such room"},
        {"voice:x", {{"name", "Ann"}}, "no such room"},
        {"voice:4", {{"name", "Ann"}}, "this room has no voice"},
        {"voice:1", json::object(), "a name is required"},
        {"voice:1", {{"name", 5}}, "a name is required"},
        {"voice:1", json::array(), "a name is required"},
    };
    // Room ids must exist and be written plainly ("01" and "x" fail), the room must have voice,
    // and the payload needs a string name.
    for (const auto& c : cases) {
        const auto reply = client.join(c.topic, c.payload);
        ASSERT_TRUE(reply) << c.topic;
        EXPECT_EQ((*reply)[4], json({{"status", "error"}, {"response", {{"reason", c.reason}}}})) << c.topic;
    }
}

TEST_F(ControlTest, UnknownEventOnAJoinedTopicIsRefused) {
    auto client = connect_to(server);
    ASSERT_TRUE(client.join("server"));
    const auto reply = client.request("server", "shout", json::object());
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)[4]["response"]["reason"], "unknown event");
}

TEST_F(ControlTest, VoiceJoinGivesAFreshSessionAndSecretEachTime) {
    auto ann = connect_to(server);
    auto bob = connect_to(server);
    const auto reply = ann.join("voice:1", {{"name", "Ann"}});
    ASSERT_TRUE(reply);
    const json& response = (*reply)[4]["response"];
    EXPECT_EQ((*reply)[4]["status"], "ok");
    EXPECT_TRUE(response["session_id"].is_number_unsigned());
    const auto session_id = response["session_id"].get<std::uint32_t>();
    const auto secret = response["secret_hex"].get<std::string>();
    // The secret is 64 lowercase hex characters.
    EXPECT_EQ(secret.size(), 64u);
    EXPECT_TRUE(std::all_of(secret.begin(), secret.end(), [](char c) { return std::isxdigit(c) && !std::isupper(c); }));
    EXPECT_EQ(response["udp_port"], server.udp_port());
    // With no voice-bitrate override set, joins report 64 kbps.
    EXPECT_EQ(response["bitrate_kbps"], 64);

    const auto other = join_voice(bob, 1, "Bob");
    EXPECT_NE(other.session_id, session_id);
    EXPECT_NE(other.secret_hex, secret);

    // Leaving and joining again hands out a session id unlike both earlier ones.
    ann.wait_reply(ann.leave("voice:1"));
    const auto again = join_voice(ann, 1, "Ann");
    EXPECT_NE(again.session_id, session_id);
    EXPECT_NE(again.session_id, other.session_id);
    EXPECT_NE(again.secret_hex, secret);
}

TEST_F(ControlTest, UpgradeNeedsTheSocketPathAndVersion) {
    const struct {
        const char* target;
        const char* status;  // empty: accepted
    } cases[] = {
        {"/socket/websocket?vsn=2.0.0", ""},
        {"/socket/websocket?token=x&vsn=2.0.0", ""},
        {"/socket/websocket", "HTTP/1.1 400 Bad Request"},
        {"/socket/websocket?vsn=1.0.0", "HTTP/1.1 400 Bad Request"},
        {"/other?vsn=2.0.0", "HTTP/1.1 404 Not Found"},
    };
    for (const auto& c : cases) {
        const auto socket = WsTestClient::connect(server.control_port(), {.target = c.target});
        // An empty status means the upgrade must succeed; otherwise the error text is the status
        // line that handshake() returned.
        if (*c.status == '\0') {
            EXPECT_TRUE(socket) << c.target << ": " << socket.error().to_string();
        } else {
            ASSERT_FALSE(socket) << c.target;
            EXPECT_EQ(socket.error().to_string(), c.status);
        }
    }
}

TEST(ControlTimeout, ASocketThatStopsSendingIsClosed) {
    auto config = TestServer::free_ports();
    // Fifteen heartbeats 100 ms apart keep the socket open for 1.5 s against a 1000 ms limit; once
    // they stop, the server closes it with a close frame.
    config.heartbeat_timeout = 1000ms;
    TestServer server(config);
    auto client = connect_to(server);
    // Heartbeats keep it open well past the limit.
    for (int i = 0; i < 15; ++i) {
        ASSERT_TRUE(client.heartbeat());
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(client.wait_closed(), WsMessage::Kind::Close);
}

TEST(ControlTls, ServesWssWithTheGivenCertificate) {
    // mkdtemp replaces the X's with a unique directory name.
    char directory[] = "/tmp/zarvi-devserver-tls-XXXXXX";
    ASSERT_TRUE(mkdtemp(directory));
    const auto certificate = make_test_certificate(directory);
    ASSERT_TRUE(certificate) << certificate.error().to_string();
    auto config = TestServer::free_ports();
    config.tls = TlsFiles{.certificate_chain = certificate->certificate_file, .private_key = certificate->key_file};
    TestServer server(config);

    auto client = connect_to(server, {.ca_file = certificate->certificate_file});
    EXPECT_TRUE(client.heartbeat());
    EXPECT_TRUE(client.join("server"));
    // Without a CA file the client speaks plain WebSocket, which the TLS port does not accept.
    EXPECT_FALSE(WsTestClient::connect(server.control_port())) << "plain WebSocket on the TLS port";

    std::remove(certificate->certificate_file.c_str());
    std::remove(certificate->key_file.c_str());
    rmdir(directory);
}

TEST(ControlTls, RefusesToStartWithoutReadableFiles) {
    auto config = TestServer::free_ports();
    config.tls = TlsFiles{.certificate_chain = "/nonexistent/cert.pem", .private_key = "/nonexistent/key.pem"};
    // Server::start is called directly so its start error can be read.
    const auto server = Server::start(config);
    ASSERT_FALSE(server);
    EXPECT_TRUE(server.error().to_string().starts_with("TLS certificate /nonexistent/cert.pem: "))
        << server.error().to_string();
}

}  // namespace
}  // namespace zarvi::devserver::testing
