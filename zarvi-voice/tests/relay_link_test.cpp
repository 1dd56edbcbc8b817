// Voice links against the local voice server's relay, as the client makes them.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "zarvi/devserver/testing/phoenix_test_client.hpp"
#include "zarvi/devserver/testing/test_server.hpp"
#include "zarvi/voice/udp_transport.hpp"

namespace zarvi::voice {
namespace {

using namespace std::chrono_literals;
using devserver::testing::PhoenixTestClient;
using devserver::testing::TestServer;

// Two hex digits are read for each byte of the secret. stoi throws on text that is not hex, and
// substr throws when the string is too short.
proto::SessionSecret secret_from_hex(const std::string& hex) {
    proto::SessionSecret secret{};
    for (std::size_t i = 0; i < secret.size(); ++i)
        secret[i] = std::uint8_t(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return secret;
}

// One member of a room: the control connection that joined its voice topic,
// and the UDP link made from the join reply.
struct Member {
    PhoenixTestClient control;
    std::uint32_t session_id = 0;
    std::unique_ptr<UdpTransport> link;
};

// Failures throw, so a join that goes wrong ends the test with the reason instead of returning a
// half-made member.
Member join(TestServer& server, std::uint64_t room, const std::string& name) {
    auto control = PhoenixTestClient::connect(server.control_port());
    if (!control) throw std::runtime_error(control.error().to_string());
    const auto reply = control->join("voice:" + std::to_string(room), {{"name", name}});
    if (!reply) throw std::runtime_error("voice join refused");
    // Element 4 of the Phoenix reply array is its payload, which holds the join's response.
    const auto& response = (*reply)[4]["response"];
    const auto session_id = response["session_id"].get<std::uint32_t>();
    // The UDP link uses the port, session id and secret from that response.
    auto link = open_voice_link("127.0.0.1:" + std::to_string(response["udp_port"].get<int>()), session_id,
                                secret_from_hex(response["secret_hex"].get<std::string>()));
    if (!link) throw std::runtime_error(link.error().to_string());
    return Member{std::move(*control), session_id, std::move(*link)};
}

// Polls every 5 ms until at least `count` messages or the limit. Each drain appends everything
// waiting, so the result can hold more than `count`.
std::vector<ReceivedAudio> receive(UdpTransport& link, std::size_t count, std::chrono::milliseconds limit = 3s) {
    std::vector<ReceivedAudio> got;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (got.size() < count && std::chrono::steady_clock::now() < until) {
        link.drain_received(got);
        std::this_thread::sleep_for(5ms);
    }
    return got;
}

TEST(RelayLink, ComesUpWithARoundTripTimeAndTheNextCounterTwo) {
    TestServer server;
    Member ann = join(server, 1, "Ann");
    // The round-trip time is expected as soon as join returns, before any audio is sent.
    ASSERT_TRUE(ann.link->last_rtt());
    EXPECT_GE(*ann.link->last_rtt(), 1us);
    EXPECT_EQ(ann.link->link()->send_counter.load(), 2u);
}

TEST(RelayLink, AudioReachesTheOtherMemberOfTheRoomOnly) {
    TestServer server;
    Member ann = join(server, 1, "Ann");
    Member bob = join(server, 1, "Bob");
    Member cid = join(server, 2, "Cid");
    const std::uint8_t opus[] = {0xFC, 0xFF, 0xFE};
    ASSERT_TRUE(ann.link->send_packet({.payload = opus, .timestamp = 960, .seq = 1}));
    // The second packet carries no payload and sets the end flag. It must arrive as an empty end
    // packet.
    ASSERT_TRUE(ann.link->send_packet({.payload = {}, .timestamp = 1920, .seq = 2, .end = true}));

    const auto got = receive(*bob.link, 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].source, ann.session_id);
    EXPECT_EQ(got[0].payload, std::vector<std::uint8_t>(std::begin(opus), std::end(opus)));
    EXPECT_EQ(got[0].seq, 1);
    EXPECT_TRUE(got[1].end);
    EXPECT_TRUE(got[1].payload.empty());

    // Neither the speaker nor another room hears it.
    EXPECT_TRUE(receive(*ann.link, 1, 300ms).empty());
    EXPECT_TRUE(receive(*cid.link, 1, 300ms).empty());
}

}  // namespace
}  // namespace zarvi::voice
