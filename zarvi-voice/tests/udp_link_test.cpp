/*
 * Tests setting up the voice link against a scripted relay on loopback, then the running
 * transport. open_voice_link resolves the address and runs a handshake of hello-and-ping tries,
 * and it needs an opened pong before about three seconds pass. The set-up cases check the
 * round-trip time, the send counter, the exact error text, and that pongs which fail to open or
 * are replays are ignored. The fixture cases cover queued relayed audio, the replay window, sealed
 * sends and their counters, keep-alive pings, and the transport's threads letting go of the link.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "net/handshake.hpp"
#include "support/scripted_relay.hpp"
#include "zarvi/voice/udp_transport.hpp"

namespace zarvi::voice {
namespace {

using namespace std::chrono_literals;
using proto::PacketKind;
using testing::closed_loopback_port;
using testing::ScriptedRelay;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kLinkSession = 31337;

// Byte i is 3i + 1. The relay and the client share this secret, so the keys each derives agree.
proto::SessionSecret link_secret() {
    proto::SessionSecret secret;
    for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = std::uint8_t(i * 3 + 1);
    return secret;
}

// std::get throws unless the body is a ping, so every caller checks the kind first.
std::uint64_t ping_time_of(const ScriptedRelay::Datagram& d) {
    return std::get<proto::PingBody>(d.packet.body).time_us;
}

// Answers every ping at once.
void answer_pings(ScriptedRelay& relay, const ScriptedRelay::Datagram& d) {
    // Echoing the ping's own time lets the client measure its round trip.
    if (d.packet.kind() == PacketKind::Ping) relay.send(relay.seal(kLinkSession, proto::PongBody{ping_time_of(d)}));
}

template <class Predicate>
bool eventually(Predicate done, std::chrono::milliseconds limit = 2000ms) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return done();
}

std::string no_answer_text(const std::string& address) {
    return "no answer from the voice relay at " + address + " within 3s. Is it running, and is UDP allowed through?";
}

TEST(VoiceLinkSetUp, ComesUpOnTheFirstTryWithARoundTripTime) {
    ScriptedRelay relay(link_secret(), answer_pings);
    auto transport = open_voice_link(relay.address(), kLinkSession, link_secret());
    ASSERT_TRUE(transport) << transport.error().to_string();
    const auto rtt = (*transport)->last_rtt();
    ASSERT_TRUE(rtt);
    EXPECT_GE(*rtt, 1us);
    // The hello and the ping spent counters 0 and 1.
    EXPECT_EQ((*transport)->link()->send_counter.load(), 2u);
    EXPECT_EQ(relay.count(PacketKind::Hello), 1u);
    EXPECT_EQ(relay.count(PacketKind::Ping), 1u);
    for (const auto& d : relay.received()) EXPECT_EQ(d.packet.header.session_id, kLinkSession);
}

TEST(VoiceLinkSetUp, ARelayThatNeverAnswersFailsAfterThreeSeconds) {
    ScriptedRelay relay(link_secret(), [](ScriptedRelay&, const ScriptedRelay::Datagram&) {});
    const auto start = Clock::now();
    auto transport = open_voice_link(relay.address(), kLinkSession, link_secret());
    ASSERT_FALSE(transport);
    EXPECT_GE(Clock::now() - start, 3s);
    EXPECT_EQ(transport.error().to_string(), no_answer_text(relay.address()));
    // About one hello-and-ping pair per 250 ms try.
    EXPECT_GE(relay.count(PacketKind::Hello), 10u);
    // Every try sends a hello and a ping.
    EXPECT_EQ(relay.count(PacketKind::Hello), relay.count(PacketKind::Ping));
}

// A closed port makes reads fail at once, yet the caller still sees the three-second limit and the
// same text.
TEST(VoiceLinkSetUp, AClosedPortFailsTheSameWay) {
    const std::string address = closed_loopback_port().to_string();
    const auto start = Clock::now();
    auto transport = open_voice_link(address, kLinkSession, link_secret());
    ASSERT_FALSE(transport);
    EXPECT_GE(Clock::now() - start, 3s);
    EXPECT_EQ(transport.error().to_string(), no_answer_text(address));
}

// Each refused read waits out the rest of its try, so the refusals do not
// turn the handshake into a busy loop: a try starts at most every 250 ms,
// and each sends one hello and one ping.
TEST(VoiceLinkSetUp, AClosedPortIsTriedNoFasterThanASilentOne) {
    const auto relay = closed_loopback_port();
    auto socket = UdpSocket::connect_to(relay);
    ASSERT_TRUE(socket) << socket.error().to_string();
    ASSERT_TRUE(socket->set_read_timeout(kHandshakeReadTimeout));
    VoiceLink link;
    link.socket = std::move(*socket);
    link.session_id = kLinkSession;

    const auto shaken = run_handshake(link, relay);
    ASSERT_FALSE(shaken);
    EXPECT_EQ(shaken.error().to_string(), no_answer_text(relay.to_string()));
    // With the 3 s limit and 250 ms tries the other tests assume, this is 12 + 1 = 13 tries, so at
    // most 26 packets.
    constexpr auto kMostTries = std::chrono::seconds(kHandshakeLimitSeconds) / kHandshakeTryLength + 1;
    EXPECT_LE(link.send_counter.load(), 2u * kMostTries);
    EXPECT_GE(link.send_counter.load(), 2u);
}

TEST(VoiceLinkSetUp, APongForAnEarlierTrysPingCountsFromThatPing) {
    std::optional<std::uint64_t> first_ping;
    // Ignores the first ping and answers every later one with the first ping's time, so the round
    // trip is measured from a try made at least 250 ms earlier.
    ScriptedRelay relay(link_secret(), [&](ScriptedRelay& r, const ScriptedRelay::Datagram& d) {
        if (d.packet.kind() != PacketKind::Ping) return;
        if (!first_ping) {
            first_ping = ping_time_of(d);
        } else {
            r.send(r.seal(kLinkSession, proto::PongBody{*first_ping}));
        }
    });
    auto transport = open_voice_link(relay.address(), kLinkSession, link_secret());
    ASSERT_TRUE(transport) << transport.error().to_string();
    EXPECT_GE(*(*transport)->last_rtt(), 250ms);
    // Two tries of a hello and a ping each.
    EXPECT_EQ((*transport)->link()->send_counter.load(), 4u);
}

TEST(VoiceLinkSetUp, PongsThatDoNotOpenDoNotEndTheHandshake) {
    int pings = 0;
    ScriptedRelay relay(link_secret(), [&](ScriptedRelay& r, const ScriptedRelay::Datagram& d) {
        if (d.packet.kind() != PacketKind::Ping) return;
        const proto::PongBody pong{ping_time_of(d)};
        if (++pings == 1) {
            // Sealed under another session id, so the client must reject it.
            r.send(r.seal(kLinkSession + 1, pong));  // another client's session
            auto forged = r.seal(kLinkSession, pong);
            // Flips a bit of the last sealed byte, so the packet no longer opens.
            forged.back() ^= 1;
            r.send(forged);
            r.send(r.seal(kLinkSession, proto::HelloBody{}, 7));  // accepted and ignored ...
            r.send(r.seal(kLinkSession, pong, 7));                // ... so this one is a replay
            // 1500 zero bytes of audio plus the sealing make a datagram over 1500 bytes.
            const std::vector<std::uint8_t> opus(1500, 0);        // over 1500 bytes once sealed
            r.send(r.seal(kLinkSession, proto::RelayedAudioBody{.source = 2, .audio = {.payload = opus}}));
        } else {
            r.send(r.seal(kLinkSession, pong));
        }
    });
    auto transport = open_voice_link(relay.address(), kLinkSession, link_secret());
    ASSERT_TRUE(transport) << transport.error().to_string();
    // None of the first try's five answers ended the handshake, so a second try was needed.
    EXPECT_EQ(pings, 2);
    EXPECT_EQ((*transport)->link()->send_counter.load(), 4u);
}

TEST(VoiceLinkSetUp, AnUnresolvableNameNamesTheAddress) {
    // A name under .invalid never resolves, so the failure comes from resolving, not from the
    // handshake.
    auto transport = open_voice_link("no-such-relay.invalid:4001", kLinkSession, link_secret());
    ASSERT_FALSE(transport);
    ASSERT_EQ(transport.error().chain().size(), 2u);
    // The first link of the error chain names the step and the address.
    EXPECT_EQ(transport.error().chain()[0], "resolve no-such-relay.invalid:4001");
}

TEST(VoiceLinkSetUp, AnIpv6LiteralRelayIsReached) {
    std::unique_ptr<ScriptedRelay> relay;
    try {
        // The relay's constructor throws when it cannot bind ::1, and the test is skipped rather
        // than failed.
        relay = std::make_unique<ScriptedRelay>(link_secret(), answer_pings, ScriptedRelay::Family::Ipv6);
    } catch (const std::exception&) {
        GTEST_SKIP() << "this machine has no IPv6 loopback";
    }
    auto transport = open_voice_link(relay->address(), kLinkSession, link_secret());
    ASSERT_TRUE(transport) << transport.error().to_string();
}

// A dropped link leaves no key behind for whatever reuses its memory.
TEST(VoiceLinkRecord, WipesBothKeysWhenDropped) {
    // The link is built in storage the test owns, so its bytes can still be read after the
    // destructor runs.
    alignas(VoiceLink) unsigned char storage[sizeof(VoiceLink)];
    auto* link = new (storage) VoiceLink;
    link->send_key.fill(0xa5);
    link->receive_key.fill(0x5a);
    // Offsets are taken while the link is alive, to find the key bytes afterwards.
    const auto send_at = std::size_t(link->send_key.data() - storage);
    const auto receive_at = std::size_t(link->receive_key.data() - storage);
    link->~VoiceLink();
    for (std::size_t i = 0; i < proto::VoiceKey().size(); ++i) {
        EXPECT_EQ(storage[send_at + i], 0) << i;
        EXPECT_EQ(storage[receive_at + i], 0) << i;
    }
}

// A link that is up, for the tests of the running transport.
struct LiveLinkFixture : ::testing::Test {
    // Made as the fixture is built, so SetUp already has an address to open.
    std::unique_ptr<ScriptedRelay> relay = std::make_unique<ScriptedRelay>(link_secret(), answer_pings);
    std::unique_ptr<UdpTransport> transport;

    void SetUp() override {
        auto opened = open_voice_link(relay->address(), kLinkSession, link_secret());
        ASSERT_TRUE(opened) << opened.error().to_string();
        transport = std::move(*opened);
    }

    std::optional<std::uint64_t> window_highest() {
        // The receive thread updates the window, so it is read under the same mutex.
        std::lock_guard lock(transport->link()->window_mutex);
        return transport->link()->window.highest;
    }
};

TEST_F(LiveLinkFixture, QueuesRelayedAudioInOrderWithEndMarkers) {
    std::vector<ReceivedAudio> received;
    transport->drain_received(received);
    EXPECT_TRUE(received.empty());

    const std::uint8_t opus[] = {0xFC, 0x0A, 0x0B};
    // Two packets from source 5: seq 9 with audio, then seq 10 as an end marker with no payload.
    relay->send(relay->seal(
        kLinkSession, proto::RelayedAudioBody{.source = 5, .audio = {.seq = 9, .timestamp = 960, .payload = opus}}));
    relay->send(relay->seal(
        kLinkSession, proto::RelayedAudioBody{.source = 5, .audio = {.seq = 10, .timestamp = 1920, .end = true}}));
    ASSERT_TRUE(eventually([&] {
        transport->drain_received(received);
        return received.size() >= 2;
    }));
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].source, 5u);
    EXPECT_EQ(received[0].seq, 9);
    EXPECT_EQ(received[0].timestamp, 960u);
    EXPECT_EQ(received[0].payload, std::vector<std::uint8_t>({0xFC, 0x0A, 0x0B}));
    EXPECT_FALSE(received[0].end);
    EXPECT_TRUE(received[1].end);
    EXPECT_TRUE(received[1].payload.empty());
    EXPECT_LE(received[0].arrival, received[1].arrival);
}

TEST_F(LiveLinkFixture, OtherKindsEnterTheWindowAndAreIgnored) {
    const std::uint8_t opus[] = {1};
    // Explicit counters 100 to 102 jump ahead of the relay's own counter. Reaching 102 shows each
    // was accepted into the window even though none yields audio.
    relay->send(relay->seal(kLinkSession, proto::HelloBody{}, 100));
    relay->send(relay->seal(kLinkSession, proto::PingBody{.time_us = 1}, 101));
    relay->send(relay->seal(kLinkSession, proto::AudioBody{.seq = 1, .payload = opus}, 102));
    EXPECT_TRUE(eventually([&] { return window_highest() == 102u; }));
    std::vector<ReceivedAudio> received;
    transport->drain_received(received);
    EXPECT_TRUE(received.empty());
}

TEST_F(LiveLinkFixture, APongFromTheFutureGivesOneMicrosecond) {
    // Half the 64-bit range is far beyond the current time, so the measured round trip is held at
    // its 1 microsecond floor.
    relay->send(relay->seal(kLinkSession, proto::PongBody{.time_us = ~std::uint64_t(0) / 2}));
    EXPECT_TRUE(eventually([&] { return transport->last_rtt() == 1us; }));
}

TEST_F(LiveLinkFixture, SendsSealedAudioAndSpendsACounterOnAFailedSend) {
    const std::uint8_t opus[] = {7, 7};
    ASSERT_TRUE(transport->send_packet({.payload = opus, .timestamp = 960, .seq = 3}));
    ASSERT_TRUE(eventually([&] { return relay->count(PacketKind::Audio) == 1; }));
    const auto audio = relay->received().back();
    // Counters 0 and 1 went to the handshake, so the first audio takes 2.
    EXPECT_EQ(audio.packet.header.counter, 2u);
    EXPECT_EQ(audio.packet.header.seal, 1);
    // 21 bytes ahead of the payload, the 2 payload bytes, and 16 bytes after it.
    EXPECT_EQ(audio.bytes.size(), 21u + 2u + 16u);

    // Too large for one UDP datagram: the send fails, and its counter is gone all the same.
    const std::vector<std::uint8_t> huge(70000, 1);
    // 70000 bytes is more than one UDP datagram can carry, so the send fails after taking counter
    // 3.
    EXPECT_FALSE(transport->send_packet({.payload = huge, .seq = 4}));
    ASSERT_TRUE(transport->send_packet({.payload = opus, .seq = 5}));
    ASSERT_TRUE(eventually([&] { return relay->count(PacketKind::Audio) == 2; }));
    EXPECT_EQ(relay->received().back().packet.header.counter, 4u);
}

TEST_F(LiveLinkFixture, ARelayThatGoesAwayDoesNotFailTheSends) {
    const std::uint8_t opus[] = {7, 7};
    // Destroying the relay closes its port, so later sends meet a closed port.
    relay.reset();
    for (std::uint16_t seq = 0; seq < 50; ++seq) {
        ASSERT_TRUE(transport->send_packet({.payload = opus, .seq = seq})) << seq;
        std::this_thread::sleep_for(1ms);
    }
}

TEST_F(LiveLinkFixture, BothThreadsLetGoOfTheLinkSoonAfterTheTransportIsDropped) {
    // The weak pointer expires only when the transport and both its threads have let go of their
    // shared ownership.
    std::weak_ptr<VoiceLink> link = transport->link();
    transport.reset();
    // Each thread notices within one 200 ms step.
    EXPECT_TRUE(eventually([&] { return link.expired(); }, 1000ms));
}

TEST_F(LiveLinkFixture, KeepAlivePingsRefreshTheRoundTripTime) {
    // First forces the round trip down to 1 microsecond with a far-future pong.
    relay->send(relay->seal(kLinkSession, proto::PongBody{.time_us = ~std::uint64_t(0) / 2}));
    ASSERT_TRUE(eventually([&] { return transport->last_rtt() == 1us; }));
    // The first keep-alive leaves about 5 s after the link came up.
    EXPECT_TRUE(eventually([&] { return relay->count(PacketKind::Ping) == 2; }, 6000ms));
    // answer_pings echoes the keep-alive at once, and that replaces the forced value with a real
    // round trip.
    EXPECT_TRUE(eventually([&] { return transport->last_rtt() > 1us; }));
}

}  // namespace
}  // namespace zarvi::voice
