// The UDP relay: sealed hello, ping and pong, audio relayed within a room.
#include "support.hpp"
#include "zarvi/proto/seal.hpp"

namespace zarvi::devserver::testing {
namespace {

using namespace std::chrono_literals;

// The relay ends "speaking" after this much silence.
constexpr auto kSpeakingTimeout = 300ms;

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

proto::AudioBody audio(std::uint16_t seq, const std::vector<std::uint8_t>& payload, bool end = false) {
    return proto::AudioBody{.seq = seq, .timestamp = 960u * seq, .end = end, .payload = payload};
}

// Ann and Bob in room 1, Cid in room 2, each with a UDP peer that said hello.
class RelayTest : public ::testing::Test {
protected:
    void SetUp() override {
        watcher_joined = watcher.join("server").has_value();
        ann_voice = join_voice(ann, 1, "Ann");
        bob_voice = join_voice(bob, 1, "Bob");
        cid_voice = join_voice(cid, 2, "Cid");
        for (auto* peer : {&ann_peer, &bob_peer, &cid_peer}) {
            peer->emplace(open_peer(peer == &ann_peer ? ann_voice : peer == &bob_peer ? bob_voice : cid_voice));
            (*peer)->send(proto::HelloBody{});
        }
        ASSERT_TRUE(watcher_joined);
        ASSERT_TRUE(wait_received(server, 3));
    }

    std::uint64_t accepted() { return server_stats(server)["datagrams_accepted"].get<std::uint64_t>(); }

    TestServer server;
    PhoenixTestClient watcher = connect_to(server);
    PhoenixTestClient ann = connect_to(server);
    PhoenixTestClient bob = connect_to(server);
    PhoenixTestClient cid = connect_to(server);
    bool watcher_joined = false;
    VoiceJoin ann_voice, bob_voice, cid_voice;
    std::optional<UdpTestPeer> ann_peer, bob_peer, cid_peer;
};

TEST_F(RelayTest, PingIsAnsweredWithASealedPongEchoingTheTime) {
    ann_peer->send(proto::PingBody{.time_us = 123456789});
    const auto pong = ann_peer->receive(kTestWait);
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->kind, proto::PacketKind::Pong);
    EXPECT_EQ(pong->time_us, 123456789u);
    EXPECT_EQ(pong->session_id, ann_voice.session_id);
    EXPECT_EQ(pong->counter, 0u);
    EXPECT_EQ(pong->raw.size(), 38u);

    ann_peer->send(proto::PingBody{.time_us = 5});
    const auto second = ann_peer->receive(kTestWait);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->counter, 1u);
}

TEST_F(RelayTest, AudioGoesToTheOthersInTheRoomOnly) {
    const auto opus = bytes("opus frame");
    ann_peer->send(audio(7, opus));
    const auto relayed = bob_peer->receive(kTestWait);
    ASSERT_TRUE(relayed);
    EXPECT_EQ(relayed->kind, proto::PacketKind::RelayedAudio);
    EXPECT_EQ(relayed->session_id, bob_voice.session_id);  // the receiver's own id
    EXPECT_EQ(relayed->source, ann_voice.session_id);
    EXPECT_EQ(relayed->seq, 7);
    EXPECT_EQ(relayed->timestamp, 7u * 960);
    EXPECT_FALSE(relayed->end);
    EXPECT_EQ(relayed->payload, opus);

    // The end marker with its empty payload comes through as well.
    ann_peer->send(audio(8, {}, true));
    const auto end = bob_peer->receive(kTestWait);
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->end);
    EXPECT_TRUE(end->payload.empty());
    EXPECT_EQ(end->counter, relayed->counter + 1);

    // Nothing went back to Ann or over to room 2: a ping's pong is the next thing each gets.
    ann_peer->send(proto::PingBody{.time_us = 1});
    cid_peer->send(proto::PingBody{.time_us = 2});
    const auto ann_next = ann_peer->receive(kTestWait);
    const auto cid_next = cid_peer->receive(kTestWait);
    ASSERT_TRUE(ann_next && cid_next);
    EXPECT_EQ(ann_next->kind, proto::PacketKind::Pong);
    EXPECT_EQ(cid_next->kind, proto::PacketKind::Pong);
}

TEST_F(RelayTest, ReplayedAndForgedDatagramsAreDropped) {
    const auto datagram = ann_peer->send(audio(1, bytes("first")));
    ASSERT_TRUE(bob_peer->receive(kTestWait));
    const auto before = accepted();

    auto flipped = datagram;
    flipped[flipped.size() - 20] ^= 1;  // a ciphertext byte
    auto other_header = datagram;
    other_header[13] ^= 1;              // the counter, which is authenticated
    std::vector<std::uint8_t> foreign;  // sealed with Bob's key under Ann's session id
    proto::seal_packet(ann_voice.session_id, 99, audio(2, bytes("forged")), bob_peer->send_key(), foreign);
    std::vector<std::uint8_t> unknown_session;
    proto::seal_packet(424242, 0, proto::PingBody{}, ann_peer->send_key(), unknown_session);
    const std::vector<std::vector<std::uint8_t>> refused = {
        datagram,
        flipped,
        other_header,
        foreign,
        unknown_session,
        std::vector<std::uint8_t>(datagram.begin(), datagram.begin() + 13),
        std::vector<std::uint8_t>(1600, 0x01)};
    for (const auto& d : refused) ann_peer->send_raw(d);
    ASSERT_TRUE(wait_received(server, 4 + refused.size()));
    EXPECT_EQ(accepted(), before);

    // The link still works: the next datagram is relayed.
    ann_peer->send(audio(3, bytes("third")));
    const auto next = bob_peer->receive(kTestWait);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->seq, 3);
}

TEST_F(RelayTest, SpeakingFollowsTheAudio) {
    const auto key = ann_voice.key();
    auto speaking_of = [&](const std::optional<json>& d) { return (*d)["joins"][key]["metas"][0]["speaking"]; };
    ASSERT_TRUE(wait_diff(watcher, 1));  // Ann joined
    ASSERT_TRUE(wait_diff(watcher, 1));  // Bob joined

    ann_peer->send(audio(1, bytes("a")));
    auto started = wait_diff(watcher, 1);
    ASSERT_TRUE(started);
    EXPECT_EQ(speaking_of(started), true);
    ann_peer->send(audio(2, {}, true));
    auto ended = wait_diff(watcher, 1);
    ASSERT_TRUE(ended);
    EXPECT_EQ(speaking_of(ended), false);

    // Without an end marker, silence ends it.
    ann_peer->send(audio(3, bytes("b")));
    const auto last_audio = std::chrono::steady_clock::now();
    started = wait_diff(watcher, 1);
    ASSERT_TRUE(started);
    EXPECT_EQ(speaking_of(started), true);
    ended = wait_diff(watcher, 1);
    ASSERT_TRUE(ended);
    EXPECT_EQ(speaking_of(ended), false);
    EXPECT_GE(std::chrono::steady_clock::now() - last_audio, kSpeakingTimeout);
}

}  // namespace
}  // namespace zarvi::devserver::testing
