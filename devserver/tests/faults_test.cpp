// Each fault switch of the admin interface, seen from a client.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "support.hpp"

namespace zarvi::devserver::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Each test gets a fresh server, started by the fixture.
class FaultsTest : public ::testing::Test {
protected:
    TestServer server;
};

TEST_F(FaultsTest, ClosingOrCuttingTheSockets) {
    const struct {
        const char* command;
        WsMessage::Kind seen;
    } cases[] = {{"close-sockets", WsMessage::Kind::Close}, {"drop-sockets", WsMessage::Kind::Ended}};
    for (const auto& c : cases) {
        auto first = connect_to(server);
        auto second = connect_to(server);
        // An answered heartbeat on each socket shows both are being served before the command is
        // sent.
        ASSERT_TRUE(first.heartbeat() && second.heartbeat());
        EXPECT_EQ(server.admin(c.command), "ok");
        EXPECT_EQ(first.wait_closed(), c.seen) << c.command;
        EXPECT_EQ(second.wait_closed(), c.seen) << c.command;
    }
    // New sockets are served as before.
    auto later = connect_to(server);
    EXPECT_TRUE(later.heartbeat());
}

TEST_F(FaultsTest, HeartbeatsCanGoUnanswered) {
    auto client = connect_to(server);
    server.admin("heartbeats off");
    const auto heartbeat_ref = client.push(nullptr, "phoenix", "heartbeat", json::object());
    // The join's reply comes after the heartbeat was handled, so none came for it.
    ASSERT_TRUE(client.join("server"));
    EXPECT_FALSE(client.wait_reply(heartbeat_ref, 0ms));
    server.admin("heartbeats on");
    EXPECT_TRUE(client.heartbeat());
}

TEST_F(FaultsTest, ErrorOrCloseOnTheServerTopic) {
    for (const char* event : {"phx_error", "phx_close"}) {
        auto client = connect_to(server);
        auto bystander = connect_to(server);
        ASSERT_TRUE(client.join("server"));
        // Picks the admin command that matches the expected event.
        server.admin(std::string(event == std::string("phx_error") ? "topic-error" : "topic-close") + " server");
        const auto frame = client.wait_event("server", event);
        ASSERT_TRUE(frame) << event;
        const auto join_ref = client.join_ref("server");
        // The pushed frame repeats the join ref in both ref slots and has an empty payload.
        EXPECT_EQ(*frame, json::array({join_ref, join_ref, "server", event, json::object()}));
        // The join is over; the socket stays up.
        const auto after = client.request("server", "set_state", json::object());
        ASSERT_TRUE(after);
        EXPECT_EQ((*after)[4]["response"]["reason"], "unmatched topic");
        EXPECT_TRUE(bystander.heartbeat());
    }
}

TEST_F(FaultsTest, ErrorOnAVoiceTopicEndsThatSession) {
    auto watcher = connect_to(server);
    ASSERT_TRUE(watcher.join("server"));
    auto ann = connect_to(server);
    auto bob = connect_to(server);
    const auto ann_voice = join_voice(ann, 1, "Ann");
    join_voice(bob, 2, "Bob");
    // The watcher gets one voice diff per room as Ann and Bob join, and these are consumed before
    // the error.
    ASSERT_TRUE(wait_diff(watcher, 1));
    ASSERT_TRUE(wait_diff(watcher, 2));

    server.admin("topic-error voice:1");
    const auto frame = ann.wait_event("voice:1", "phx_error");
    ASSERT_TRUE(frame);
    EXPECT_EQ((*frame)[0], ann.join_ref("voice:1"));
    // The error removes Ann from room 1's presences and adds nobody.
    const auto left = wait_diff(watcher, 1);
    ASSERT_TRUE(left);
    EXPECT_TRUE((*left)["leaves"].contains(ann_voice.key()));
    EXPECT_TRUE((*left)["joins"].empty());
    // Bob's room was not touched: his session still answers set_state.
    const auto bob_state = bob.request("voice:2", "set_state", {{"muted", false}, {"deafened", false}});
    ASSERT_TRUE(bob_state);
    EXPECT_EQ((*bob_state)[4]["status"], "ok");
}

TEST_F(FaultsTest, RefusedJoinsWithAndWithoutReason) {
    auto client = connect_to(server);
    const struct {
        const char* command;
        const char* topic;
        json response;
    } cases[] = {
        {"refuse-joins server maintenance window", "server", {{"reason", "maintenance window"}}},
        {"refuse-joins server", "server", json::object()},
        {"refuse-joins voice full", "voice:1", {{"reason", "full"}}},
        {"refuse-joins voice", "voice:1", json::object()},
    };
    // Without a reason the error response is an empty object.
    for (const auto& c : cases) {
        server.admin(c.command);
        const auto reply = client.join(c.topic, {{"name", "Ann"}});
        ASSERT_TRUE(reply) << c.command;
        EXPECT_EQ((*reply)[4], json({{"status", "error"}, {"response", c.response}})) << c.command;
    }
    // Each target keeps its own refusal, so both must be reset.
    server.admin("accept-joins server");
    server.admin("accept-joins voice");
    EXPECT_EQ((*client.join("server"))[4]["status"], "ok");
    EXPECT_EQ((*client.join("voice:1", {{"name", "Ann"}}))[4]["status"], "ok");
}

TEST_F(FaultsTest, SetStateCanBeRefused) {
    auto client = connect_to(server);
    join_voice(client, 1, "Ann");
    const json state = {{"muted", true}, {"deafened", false}};
    // The refusal lasts until set-state accept.
    server.admin("set-state refuse");
    const auto refused = client.request("voice:1", "set_state", state);
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)[4], json({{"status", "error"}, {"response", {{"reason", "set_state refused"}}}}));
    server.admin("set-state accept");
    EXPECT_EQ((*client.request("voice:1", "set_state", state))[4]["status"], "ok");
}

// Joins voice room 1 as Ann and opens a UDP peer for that session before each test. client is
// built from server, which the base class constructs first, and peer is optional because it can
// only be built after the join.
class UdpFaultsTest : public FaultsTest {
protected:
    void SetUp() override {
        voice = join_voice(client, 1, "Ann");
        peer.emplace(open_peer(voice));
    }

    // Sends pings with time_us first..first+count-1 and collects `expected` pongs.
    std::vector<ReceivedPacket> ping_burst(std::uint64_t first, int count, std::size_t expected) {
        for (int i = 0; i < count; ++i) peer->send(proto::PingBody{.time_us = first + std::uint64_t(i)});
        std::vector<ReceivedPacket> pongs;
        // Stops early if a receive times out, so the result may be shorter than expected; callers
        // check the size.
        while (pongs.size() < expected) {
            auto pong = peer->receive(kTestWait);
            if (!pong) break;
            pongs.push_back(std::move(*pong));
        }
        return pongs;
    }

    static std::vector<std::uint64_t> times(const std::vector<ReceivedPacket>& pongs) {
        std::vector<std::uint64_t> out;
        for (const auto& p : pongs) out.push_back(p.time_us);
        return out;
    }

    PhoenixTestClient client = connect_to(server);
    VoiceJoin voice;
    std::optional<UdpTestPeer> peer;
};

TEST_F(UdpFaultsTest, DropAll) {
    server.admin("udp drop=1");
    peer->send(proto::PingBody{.time_us = 1});
    // wait_received shows the server took in the ping, so zero datagrams_sent means the pong was
    // dropped, not late. A bare udp then clears the faults.
    ASSERT_TRUE(wait_received(server, 1));
    EXPECT_EQ(server_stats(server)["datagrams_sent"], 0);
    server.admin("udp");
    EXPECT_EQ(times(ping_burst(2, 1, 1)), std::vector<std::uint64_t>{2});
}

TEST_F(UdpFaultsTest, DuplicateAll) {
    // Every pong goes out twice with identical bytes, so two pings give four pongs.
    server.admin("udp duplicate=1");
    const auto pongs = ping_burst(1, 2, 4);
    ASSERT_EQ(pongs.size(), 4u);
    EXPECT_EQ(pongs[0].raw, pongs[1].raw);
    EXPECT_EQ(pongs[2].raw, pongs[3].raw);
    EXPECT_EQ(times(pongs), (std::vector<std::uint64_t>{1, 1, 2, 2}));
}

TEST_F(UdpFaultsTest, DelayAll) {
    // Every pong is held for 150 ms, so the round trip takes at least that long.
    server.admin("udp delay=1 delay-ms=150");
    const auto sent = Clock::now();
    peer->send(proto::PingBody{.time_us = 1});
    const auto pong = peer->receive(kTestWait);
    ASSERT_TRUE(pong);
    EXPECT_GE(Clock::now() - sent, 150ms);
}

TEST_F(UdpFaultsTest, ReorderSome) {
    // A fixed seed keeps the reordering the same on every run. Sorting must give exactly 0 to 19,
    // so nothing is lost or repeated.
    server.admin("udp reorder=0.5 seed=3");
    const auto pongs = ping_burst(0, 20, 20);
    auto order = times(pongs);
    ASSERT_EQ(order.size(), 20u);
    EXPECT_FALSE(std::is_sorted(order.begin(), order.end()));
    std::sort(order.begin(), order.end());
    for (std::uint64_t i = 0; i < 20; ++i) EXPECT_EQ(order[i], i);
}

// Talks to the admin port over plain TCP, where each newline-ended command gets one answer line.
// An unknown command answers with an error without stopping later lines, and stats answers ok
// followed by JSON. No control socket is open yet, hence connections 0.
TEST_F(FaultsTest, AdminPortTakesCommandLines) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.admin_port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string commands = "heartbeats off\nreboot\nstats\n";
    ASSERT_EQ(send(fd, commands.data(), commands.size(), 0), ssize_t(commands.size()));
    std::string answers;
    const auto deadline = Clock::now() + kTestWait;
    while (std::count(answers.begin(), answers.end(), '\n') < 3 && Clock::now() < deadline) {
        char chunk[512];
        const ssize_t got = recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0) break;
        answers.append(chunk, std::size_t(got));
    }
    close(fd);
    EXPECT_TRUE(answers.starts_with("ok\nerror: reboot: unknown command\nok {\"connections\":0,")) << answers;

    auto client = connect_to(server);
    // The heartbeats off sent above is still in force, so no reply comes for this heartbeat.
    const auto ref = client.push(nullptr, "phoenix", "heartbeat", json::object());
    ASSERT_TRUE(client.join("server"));
    EXPECT_FALSE(client.wait_reply(ref, 0ms));
}

}  // namespace
}  // namespace zarvi::devserver::testing
