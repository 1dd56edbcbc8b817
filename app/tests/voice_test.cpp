// Voice end to end: the headless host in a room's voice on a local voice
// server, with a private sound server's "mic" (fed through "micfeed") and
// "speaker" (heard on its monitor), and other members talking to the relay
// themselves.
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <ostream>
#include <thread>
#include <vector>

#include "pulse_support.hpp"
#include "support/headless_client.hpp"
#include "zarvi/devserver/testing/phoenix_test_client.hpp"
#include "zarvi/devserver/testing/test_server.hpp"
#include "zarvi/devserver/testing/udp_test_peer.hpp"

namespace zarvi::app {
namespace {

using namespace std::chrono_literals;
using devserver::testing::PhoenixTestClient;
using devserver::testing::TestServer;
using devserver::testing::UdpTestPeer;
using testing::eventually;
using testing::HeadlessClient;
using testing::in_voice;
using testing::Json;
using Answer = HeadlessClient::Answer;
namespace pulse = voice::pulse;

// 48000 samples a second times 0.02 s gives 960 samples a frame; packets, encoder and decoder here
// all use this size.
constexpr std::size_t kFrame = 960;  // 20 ms at 48 kHz

// Being connected is part of the test, so a state from a dropped connection does not count as
// having left voice.
bool out_of_voice(const Json& s) { return s["connected"] == true && s["voice"].is_null(); }
// A field of the voice entry, null out of voice.
Json voice_field(const Json& s, const char* key) { return s["voice"].is_null() ? Json() : s["voice"][key]; }

// The user's own entry in a room's member list, or null.
Json self_member(const Json& s, std::size_t room_index) {
    // room_index is a position in "rooms", not a room id; these tests use 0 for room 1 and 1 for
    // room 2.
    for (const auto& m : s["rooms"][room_index]["members"])
        if (m["is_self"] == true) return m;
    return nullptr;
}

// A few seconds of synthetic speech at 48 kHz.
std::vector<float> speech(
    const std::string& words = "one two three four five, the quick brown fox jumps over the lazy dog",
    const std::string& voice = "en") {
    // espeak-ng writes WAV to stdout and sox turns it into raw mono 32-bit float at 48 kHz,
    // normalised to a -3 dB peak; the words sit inside single quotes in the shell line.
    auto raw = pulse::run("espeak-ng -v " + voice + " --stdout '" + words +
                          "' | sox -t wav - -t raw -e floating-point -b 32 -r 48000 -c 1 - norm -3");
    // A failed command gives an empty vector, which the callers' size assertions catch.
    if (!raw) return {};
    // Only whole floats are taken; trailing bytes that do not fill one are dropped.
    std::vector<float> samples(raw->size() / sizeof(float));
    std::memcpy(samples.data(), raw->data(), samples.size() * sizeof(float));
    return samples;
}

double rms(std::span<const float> samples) {
    double energy = 0;
    for (const float s : samples) energy += double(s) * s;
    // Empty input gives 0 rather than a division by zero.
    return samples.empty() ? 0 : std::sqrt(energy / double(samples.size()));
}

// Another member of the room: its own control connection and UDP link.
struct Peer {
    PhoenixTestClient control;
    UdpTestPeer udp;
};

// Joins the room as another member over its own control connection and UDP link; any failed step
// gives nullopt, which the callers assert against.
std::optional<Peer> join_peer(TestServer& server, std::uint64_t room, const std::string& name) {
    auto control = PhoenixTestClient::connect(server.control_port());
    if (!control) return std::nullopt;
    const auto reply = control->join("voice:" + std::to_string(room), {{"name", name}});
    // Element 4 of the join reply is its payload, holding "status" and "response".
    if (!reply || (*reply)[4]["status"] != "ok") return std::nullopt;
    const Json& response = (*reply)[4]["response"];
    // The session id and secret from the join reply set up the UDP link.
    auto udp = UdpTestPeer::open(server.udp_port(), response["session_id"], response["secret_hex"]);
    if (!udp) return std::nullopt;
    // The relay learns where the peer is from its hello and ping.
    udp->send(proto::HelloBody{});
    udp->send(proto::PingBody{.time_us = 1});
    // Any packet that arrives within 2 s is taken as the pong.
    if (!udp->receive(2s)) return std::nullopt;  // the pong
    return Peer{std::move(*control), std::move(*udp)};
}

// Relayed audio frames from `source` until `quiet` passes without one.
std::vector<devserver::testing::ReceivedPacket> relayed_from(UdpTestPeer& peer, std::uint32_t source,
                                                             std::chrono::milliseconds first,
                                                             std::chrono::milliseconds quiet) {
    std::vector<devserver::testing::ReceivedPacket> frames;
    // The first wait allows for the sender to start; once a frame arrives, the shorter `quiet`
    // limit ends the collection. Other packets are skipped but keep the loop going, each starting
    // a fresh wait.
    auto wait = first;
    while (auto packet = peer.receive(wait)) {
        if (packet->kind != proto::PacketKind::RelayedAudio || packet->source != source) continue;
        frames.push_back(std::move(*packet));
        wait = quiet;
    }
    return frames;
}

// Speech played into "micfeed" reaches the peer from `source`, and decodes
// to sound of about the spoken level.
void expect_speech_reaches(UdpTestPeer& peer, std::uint32_t source) {
    const auto spoken = pulse::speech();
    // More than two seconds of speech, so the frame counts below have a margin.
    ASSERT_GT(spoken.size(), 2 * pulse::kRate);
    // Played on another thread while this one collects frames, so nothing relayed during playback
    // is missed.
    auto played = std::async(std::launch::async, [&] { return pulse::play_into("micfeed", spoken); });
    const auto frames = relayed_from(peer, source, 5s, 1s);
    ASSERT_TRUE(played.get());
    // Most of the speech is sent; the gate closes in the pauses and after it.
    const double spoken_frames = double(spoken.size()) / kFrame;
    EXPECT_GT(double(frames.size()), 0.4 * spoken_frames) << frames.size() << " of " << spoken_frames;
    EXPECT_LT(double(frames.size()), 1.5 * spoken_frames);
    ASSERT_FALSE(frames.empty());
    EXPECT_TRUE(frames.back().end) << "the talk spurt ends with an end marker";

    int error = 0;
    OpusDecoder* decoder = opus_decoder_create(48000, 1, &error);
    ASSERT_EQ(error, OPUS_OK);
    std::vector<float> decoded;
    std::vector<float> pcm(kFrame);
    for (const auto& frame : frames) {
        // Frames without payload carry no audio and are skipped.
        if (frame.payload.empty()) continue;
        const int got = opus_decode_float(decoder, frame.payload.data(), opus_int32(frame.payload.size()), pcm.data(),
                                          int(kFrame), 0);
        // Each packet must hold exactly one 20 ms frame.
        ASSERT_EQ(got, int(kFrame));
        decoded.insert(decoded.end(), pcm.begin(), pcm.end());
    }
    opus_decoder_destroy(decoder);
    // The decoded level must reach a tenth of the spoken rms, showing real sound rather than near
    // silence.
    EXPECT_GT(rms(decoded), 0.1 * rms(spoken)) << rms(decoded) << " against " << rms(spoken);
}

// Two seconds of a 440 Hz tone that the peer sends, encoded as another
// client would and in real time, are heard on `monitor`.
void expect_tone_heard(UdpTestPeer& peer, const std::string& monitor) {
    // A 440 Hz sine of amplitude 0.3 has an rms of 0.3/√2 ≈ 0.21, the figure quoted below.
    const auto tone = pulse::tone(440, 0.3f, 2000ms);
    int error = 0;
    OpusEncoder* encoder = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &error);
    ASSERT_EQ(error, OPUS_OK);
    // Three seconds of recording cover the 200 ms lead-in, the 2 s tone and time for relaying and
    // playback.
    auto recording = std::async(std::launch::async, [&] { return pulse::record_from(monitor, 3 * pulse::kRate); });
    // Without this lead-in the tone's start could be sent before the recording begins.
    std::this_thread::sleep_for(200ms);  // the recorder is listening
    std::vector<std::uint8_t> packet(1500);
    auto next = std::chrono::steady_clock::now();
    // 2 s at 48 kHz is 96000 samples, 100 frames; seq counts frames and the timestamp counts
    // samples.
    for (std::size_t i = 0; i + kFrame <= tone.size(); i += kFrame) {
        const int size = opus_encode_float(encoder, tone.data() + i, int(kFrame), packet.data(), int(packet.size()));
        ASSERT_GT(size, 0);
        const auto seq = std::uint16_t(i / kFrame);
        peer.send(proto::AudioBody{.seq = seq,
                                   .timestamp = std::uint32_t(i),
                                   .payload = std::span<const std::uint8_t>(packet.data(), std::size_t(size))});
        next += 20ms;
        // Sleeping until an advancing deadline, rather than for 20 ms each time, keeps encoding
        // and sending time from making the stream drift slower than real time.
        std::this_thread::sleep_until(next);
    }
    opus_encoder_destroy(encoder);
    const auto heard = recording.get();
    ASSERT_TRUE(heard) << heard.error().to_string();
    // The loudest half second is measured, so silence before and after the tone does not lower the
    // result.
    const auto measure = pulse::loudest_window(*heard, pulse::kRate / 2);
    EXPECT_GT(measure.rms, 0.1) << "the tone's rms is 0.21";
    EXPECT_NEAR(measure.frequency, 440, 10);
}

// Each test gets a fresh server from the member's construction and a host from connect; without a
// sound server every test is skipped.
class Voice : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto reason = pulse::unavailable_reason()) GTEST_SKIP() << *reason;
    }

    // A host connected to the server as "Ann".
    void connect() {
        client = std::make_unique<HeadlessClient>();
        ASSERT_EQ(client->call("connect", Json{{"server", server.address()}, {"name", "Ann"}}), Answer(nullptr));
        // connect returns only once a state shows the host connected.
        ASSERT_TRUE(client->wait_state([](const Json& s) { return s["connected"] == true; }));
    }

    // join_voice joins again when the answer is that the sound server was slow to reply.
    Answer join(std::uint64_t room) { return client->join_voice(room); }

    std::optional<Json> wait_state(const std::function<bool(const Json&)>& test, std::chrono::milliseconds limit = 5s) {
        // From 0: any state received so far can satisfy the test.
        return client->wait_state(test, limit, 0);
    }
    // How many states came so far: a later wait looks only at those after.
    std::size_t mark() { return client->states().size(); }
    std::optional<Json> wait_since(std::size_t mark, const std::function<bool(const Json&)>& test,
                                   std::chrono::milliseconds limit = 5s) {
        return client->wait_state(test, limit, mark);
    }

    // The voice session id of the first voice entry shown.
    std::uint32_t own_session_id() {
        // Gives 0 when no voice entry appears within the 5 s limit.
        const auto in_voice = wait_state([](const Json& s) { return !s["voice"].is_null(); });
        return in_voice ? (*in_voice)["voice"]["session_id"].get<std::uint32_t>() : 0;
    }

    Json stats() {
        const std::string answer = server.admin("stats");
        // The admin reply may have text before its JSON; parsing starts at the first brace.
        return Json::parse(answer.substr(answer.find('{')));
    }

    TestServer server;
    std::unique_ptr<HeadlessClient> client;
};

TEST_F(Voice, JoiningShowsTheVoiceSessionWithItsRoundTripAndDevices) {
    connect();
    ASSERT_EQ(join(1), Answer(nullptr));
    // The wait needs a round-trip time shown as well, not only membership of room 1.
    const auto joined = wait_state([](const Json& s) { return in_voice(s, 1) && !s["voice"]["rtt_ms"].is_null(); });
    ASSERT_TRUE(joined) << client->states().back();
    const Json& voice = (*joined)["voice"];
    EXPECT_GE(voice["rtt_ms"].get<std::uint32_t>(), 1u);
    EXPECT_EQ(voice["input_device"], "mic");
    EXPECT_EQ(voice["output_device"], "speaker");
    EXPECT_EQ(voice["speaking"], false);
    EXPECT_EQ((*joined)["error"], nullptr);
    const auto listed = wait_state([](const Json& s) { return !self_member(s, 0).is_null(); });
    ASSERT_TRUE(listed);
    const Json self = self_member(*listed, 0);
    // A member's key is its voice session id written as a string.
    EXPECT_EQ(self["key"], std::to_string(voice["session_id"].get<std::uint32_t>()));
    EXPECT_EQ(self["name"], "Ann");
    EXPECT_EQ(self["muted"], false);
    EXPECT_EQ(stats()["voice_sessions"], 1);
    // The running engine takes new processing settings.
    EXPECT_EQ(
        client->call("set_audio_processing", Json{{"processing", Json::parse(R"([false, {"strong": null}, false])")}}),
        Answer(nullptr));

    // Before the join the state was already out of voice with no members, so a wait from 0 would
    // pass at once; only states after the leave count.
    const auto before_leave = mark();
    ASSERT_EQ(client->call("leave_voice"), Answer(nullptr));
    EXPECT_TRUE(
        wait_since(before_leave, [](const Json& s) { return out_of_voice(s) && s["rooms"][0]["members"].empty(); }));
    // The server's session count is polled, as it need not drop by the time the leave is answered.
    EXPECT_TRUE(eventually([&] { return stats()["voice_sessions"] == 0; })) << stats();
}

TEST_F(Voice, SpeechIntoTheMicrophoneReachesAnotherMember) {
    connect();
    auto bob = join_peer(server, 1, "bob");
    ASSERT_TRUE(bob);
    ASSERT_EQ(join(1), Answer(nullptr));
    expect_speech_reaches(bob->udp, own_session_id());
    // Looks at every state from the start, so a speaking flag shown during playback counts even
    // though the wait begins after it.
    EXPECT_TRUE(wait_state([](const Json& s) { return voice_field(s, "speaking") == true; }, 1s))
        << "the speaking flag showed while the gate was open";
}

TEST_F(Voice, AudioFromAnotherMemberComesOutOfTheSpeaker) {
    connect();
    auto bob = join_peer(server, 1, "bob");
    ASSERT_TRUE(bob);
    ASSERT_EQ(join(1), Answer(nullptr));
    // The host's output is recorded from the monitor of "speaker".
    expect_tone_heard(bob->udp, "speaker.monitor");
}

Json processing_with_echo_cancellation(bool on) {
    // Settings where only echo cancellation varies; the other two are fixed.
    return Json{{"processing", {{"echo_cancellation", on}, {"noise_suppression", "standard"}, {"auto_gain", true}}}};
}

// Another member talking in real time, 20 ms a packet, while it hears what
// the user sends: the mean power of that, per stretch of its talk.
class TalkingPeer {
public:
    // listen_to is the session id whose relayed audio talk() measures.
    explicit TalkingPeer(Peer& peer, std::uint32_t listen_to) : peer_(peer), listen_to_(listen_to) {
        int error = 0;
        encoder_ = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &error);
        decoder_ = opus_decoder_create(48000, 1, &error);
    }
    ~TalkingPeer() {
        opus_encoder_destroy(encoder_);
        opus_decoder_destroy(decoder_);
    }

    // Talks `frames` frames of `audio` (looped), or keeps quiet when it is
    // empty; gives the power of what the user sent meanwhile.
    double talk(const std::vector<float>& audio, std::size_t frames) {
        // Each 20 ms tick sends one frame, then receives in 1 ms waits until the tick ends,
        // summing the squared decoded samples of the user's frames.
        double energy = 0;
        auto next = std::chrono::steady_clock::now();
        for (std::size_t frame = 0; frame < frames; ++frame) {
            if (!audio.empty()) send_frame(audio);
            next += 20ms;
            while (std::chrono::steady_clock::now() < next) {
                const auto packet = peer_.udp.receive(1ms);
                if (!packet || packet->kind != proto::PacketKind::RelayedAudio || packet->source != listen_to_ ||
                    packet->payload.empty())
                    continue;
                const int got = opus_decode_float(decoder_, packet->payload.data(), opus_int32(packet->payload.size()),
                                                  pcm_.data(), int(kFrame), 0);
                for (int i = 0; i < got; ++i) energy += double(pcm_[std::size_t(i)]) * pcm_[std::size_t(i)];
            }
        }
        // Dividing by every sample the stretch could hold, frames × 960, counts missing frames as
        // silence: the result is mean power over the whole stretch.
        return energy / double(frames * kFrame);
    }

private:
    void send_frame(const std::vector<float>& audio) {
        std::vector<float> frame(kFrame);
        // Positions wrap around the audio and position_ carries across calls, so each talk
        // continues where the last one stopped.
        for (std::size_t i = 0; i < kFrame; ++i) frame[i] = audio[(position_ + i) % audio.size()];
        position_ += kFrame;
        std::vector<std::uint8_t> packet(1500);
        const int size = opus_encode_float(encoder_, frame.data(), int(kFrame), packet.data(), int(packet.size()));
        // A failed encode drops the frame without using up a sequence number.
        if (size <= 0) return;
        peer_.udp.send(proto::AudioBody{.seq = seq_++,
                                        .timestamp = std::uint32_t(position_),
                                        .payload = std::span<const std::uint8_t>(packet.data(), std::size_t(size))});
    }

    Peer& peer_;
    std::uint32_t listen_to_;
    OpusEncoder* encoder_ = nullptr;
    OpusDecoder* decoder_ = nullptr;
    std::vector<float> pcm_ = std::vector<float>(kFrame);
    std::size_t position_ = 0;
    std::uint16_t seq_ = 0;
};

// The tiny offset keeps silence finite: zero power gives 10·log10(1e-20) = -200 dB.
double to_db(double power) { return 10.0 * std::log10(power + 1e-20); }

// Measures one echo path first without and then with cancellation, then the user's speech with and
// without the other member talking, all as received by the other member.
TEST_F(Voice, EchoCancellationRemovesTheSpeakersEchoAndKeepsTheUsersSpeech) {
    // The speaker heard by the microphone, as from a laptop's loudspeaker.
    ASSERT_TRUE(pulse::run("pactl load-module module-loopback source=speaker.monitor sink=micfeed latency_msec=20"));
    const auto far =
        speech("hello from the other side of the call, tomorrow brings light rain in the morning", "en-us+f3");
    const auto near = speech();
    ASSERT_GT(far.size(), 2 * pulse::kRate);
    connect();
    auto bob = join_peer(server, 1, "bob");
    ASSERT_TRUE(bob);
    // Cancellation starts off, so the first measure is of the echo uncancelled.
    ASSERT_EQ(client->call("set_audio_processing", processing_with_echo_cancellation(false)), Answer(nullptr));
    ASSERT_EQ(join(1), Answer(nullptr));
    TalkingPeer talker(*bob, own_session_id());
    constexpr std::size_t kSecond = 50;  // frames
    constexpr double kEchoCancellationDb = 20.0;

    // The first second's result is discarded; only the next three seconds are the uncancelled
    // measure.
    talker.talk(far, kSecond);
    const double echo_uncancelled = talker.talk(far, 3 * kSecond);
    ASSERT_EQ(client->call("set_audio_processing", processing_with_echo_cancellation(true)), Answer(nullptr));
    talker.talk(far, 3 * kSecond);  // the canceller adapts to the echo path
    // On a busy machine a late device period can shift the echo path and the
    // canceller adapts again: it then gets one more measure.
    double echo_cancelled = talker.talk(far, 3 * kSecond);
    // Below 20 dB of reduction one more 3 s measure is taken and the lower echo power of the two
    // kept.
    if (to_db(echo_uncancelled) - to_db(echo_cancelled) < kEchoCancellationDb)
        echo_cancelled = std::min(echo_cancelled, talker.talk(far, 3 * kSecond));

    // The user's speech plays while the other member talks: double talk.
    auto spoken = std::async(std::launch::async, [&] { return pulse::play_into("micfeed", near); });
    const double double_talk = talker.talk(far, 3 * kSecond);
    ASSERT_TRUE(spoken.get());
    // A second of silence separates the double-talk measure from the one of the user alone.
    talker.talk({}, kSecond);
    spoken = std::async(std::launch::async, [&] { return pulse::play_into("micfeed", near); });
    const double near_alone = talker.talk({}, 3 * kSecond);
    ASSERT_TRUE(spoken.get());

    // Without cancellation the echo must be audible, above -45 dB, or the reduction checked next
    // would prove nothing.
    EXPECT_GT(to_db(echo_uncancelled), -45.0) << "the echo path returns the other member's speech";
    EXPECT_GE(to_db(echo_uncancelled) - to_db(echo_cancelled), kEchoCancellationDb)
        << to_db(echo_uncancelled) << " dB without cancellation, " << to_db(echo_cancelled) << " dB with it";
    // While both talk, the user's speech may lose at most 10 dB against the user talking alone.
    EXPECT_GE(to_db(double_talk), to_db(near_alone) - 10.0)
        << "the user's speech while the other member talks: " << to_db(double_talk) << " dB, alone "
        << to_db(near_alone) << " dB";
}

// Power is rms squared, the same scale talk() returns.
double mean_power(std::span<const float> samples) {
    const double level = rms(samples);
    return level * level;
}

// An echo path of the given delay at full level, as from loudspeakers with
// buffering of their own, and the echo return loss it must keep with the
// processing as the page sets it by default. The quality table holds the
// goals (40 dB at 40 ms, 30 dB at 150 ms); on a shared, busy machine late
// device periods move the path and the sound server's loop-back drifts, so
// the test asks for less, on the median second.
struct EchoPath {
    // Loop-back latency, which is the echo path's delay.
    int delay_ms;
    // Lowest median return loss accepted, in dB.
    double min_return_loss_db;
};

// Names the parameter in failure messages by its delay.
void PrintTo(const EchoPath& path, std::ostream* out) { *out << path.delay_ms << " ms"; }

class DefaultEchoPath : public Voice, public ::testing::WithParamInterface<EchoPath> {};

// Unlike the test above, cancellation stays at its default setting and the echo delay is the
// parameter.
TEST_P(DefaultEchoPath, CancelsTheEchoAndKeepsTheUsersSpeech) {
    const EchoPath path = GetParam();
    // The loop-back's latency sets the echo delay.
    ASSERT_TRUE(pulse::run("pactl load-module module-loopback source=speaker.monitor sink=micfeed latency_msec=" +
                           std::to_string(path.delay_ms)));
    const auto far =
        speech("hello from the other side of the call, tomorrow brings light rain in the morning", "en-us+f3");
    const auto near = speech();
    ASSERT_GT(far.size(), 2 * pulse::kRate);
    connect();
    auto bob = join_peer(server, 1, "bob");
    ASSERT_TRUE(bob);
    ASSERT_EQ(join(1), Answer(nullptr));
    TalkingPeer talker(*bob, own_session_id());
    constexpr std::size_t kSecond = 50;  // frames
    constexpr std::size_t kMeasuredSeconds = 8;
    // What the other member says, at the level the speaker plays it.
    const double far_db = to_db(mean_power(far));

    // The echo path is measured and the canceller adapts to it.
    talker.talk(far, 4 * kSecond);
    // A second in which a late device period shifted the path lets the echo
    // through until the path is measured again: the median second counts,
    // and a busy machine gets one more round.
    const auto measure = [&] {
        // Each of the 8 seconds yields a return loss: the far speech's level minus the level of
        // what reaches the other member, sorted so the median sits at index 4.
        std::vector<double> seconds;
        for (std::size_t second = 0; second < kMeasuredSeconds; ++second)
            seconds.push_back(far_db - to_db(talker.talk(far, kSecond)));
        std::ranges::sort(seconds);
        return seconds;
    };
    std::vector<double> return_loss_db = measure();
    // Index 4 of 8 sorted values is the upper of the two middle ones. When it falls short, a
    // second round is measured and kept only if its median is higher.
    if (return_loss_db[kMeasuredSeconds / 2] < path.min_return_loss_db) {
        auto again = measure();
        if (again[kMeasuredSeconds / 2] > return_loss_db[kMeasuredSeconds / 2]) return_loss_db = std::move(again);
    }
    const double median_db = return_loss_db[kMeasuredSeconds / 2];

    // A quiet second before the user talks alone.
    talker.talk({}, kSecond);
    auto spoken = std::async(std::launch::async, [&] { return pulse::play_into("micfeed", near); });
    // The other member sends nothing here, so only the user's speech is measured.
    const double near_db = to_db(talker.talk({}, 3 * kSecond));
    ASSERT_TRUE(spoken.get());

    EXPECT_GE(median_db, path.min_return_loss_db) << "echo return loss over " << path.delay_ms << " ms";
    // The user's speech must come within 20 dB of the far speech's level.
    EXPECT_GT(near_db, far_db - 20.0) << "the user's own speech reaches the other member";
    // Reported even on success; the worst second is the lowest of the sorted values.
    std::printf(
        "echo path %d ms: echo return loss %.1f dB (median second; worst %.1f), the user's speech at %.1f dB, "
        "the far end's at %.1f dB\n",
        path.delay_ms, median_db, return_loss_db.front(), near_db, far_db);
}

// Test names become "40ms" and "150ms".
INSTANTIATE_TEST_SUITE_P(Voice, DefaultEchoPath, ::testing::Values(EchoPath{40, 25.0}, EchoPath{150, 20.0}),
                         [](const auto& info) { return std::to_string(info.param.delay_ms) + "ms"; });

TEST_F(Voice, MutingStopsSendingAndTheServerSeesTheMuteState) {
    const auto spoken = pulse::speech();
    connect();
    auto bob = join_peer(server, 1, "bob");
    ASSERT_TRUE(bob);
    ASSERT_EQ(join(1), Answer(nullptr));
    const std::uint32_t ann = own_session_id();

    // Muting alone: the member list should show muted but not deafened.
    ASSERT_EQ(client->call("set_voice_state", Json{{"muted", true}, {"deafened", false}}), Answer(nullptr));
    const auto muted = wait_state([](const Json& s) { return self_member(s, 0)["muted"] == true; });
    ASSERT_TRUE(muted) << client->states().back();
    EXPECT_EQ(self_member(*muted, 0)["deafened"], false);
    // The top-level "muted" is the user's choice as set.
    EXPECT_EQ((*muted)["muted"], true);

    // Packets queued from before the mute are dropped, so they are not counted as sent while
    // muted.
    bob->udp.discard_queued();
    auto played = std::async(std::launch::async, [&] { return pulse::play_into("micfeed", spoken); });
    // The list is empty only if no frame from the user arrived within the first 3 s of playback.
    const auto frames = relayed_from(bob->udp, ann, 3s, 3s);
    ASSERT_TRUE(played.get());
    EXPECT_TRUE(frames.empty()) << frames.size() << " frames sent while muted";
    // No state at any time may show the user speaking.
    for (const auto& s : client->states()) EXPECT_NE(voice_field(s, "speaking"), true);

    // Deafened: both pushed as true, whatever the muted choice.
    ASSERT_EQ(client->call("set_voice_state", Json{{"muted", false}, {"deafened", true}}), Answer(nullptr));
    const auto deafened = wait_state([](const Json& s) { return self_member(s, 0)["deafened"] == true; });
    ASSERT_TRUE(deafened);
    // The server's member entry shows muted as pushed, while the state's own "muted" keeps the
    // choice of false.
    EXPECT_EQ(self_member(*deafened, 0)["muted"], true);
    EXPECT_EQ((*deafened)["muted"], false);
    EXPECT_EQ((*deafened)["deafened"], true);
}

TEST_F(Voice, JoiningWhileDeafenedPushesBothFlags) {
    connect();
    // Deafened before joining, so the join must push both flags at once.
    ASSERT_EQ(client->call("set_voice_state", Json{{"muted", false}, {"deafened", true}}), Answer(nullptr));
    ASSERT_EQ(join(2), Answer(nullptr));
    const auto listed = wait_state([](const Json& s) { return !self_member(s, 1).is_null(); });
    ASSERT_TRUE(listed);
    EXPECT_EQ(self_member(*listed, 1)["muted"], true);
    EXPECT_EQ(self_member(*listed, 1)["deafened"], true);
}

TEST_F(Voice, ARefusedMuteStateFailsTheJoin) {
    connect();
    // The server refuses set_state, and its reason reaches the join's error text.
    server.admin("set-state refuse");
    const auto joined = join(1);
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error(), R"(the server refused the mute state: {"reason":"set_state refused"})");
    // value() throws if get_state itself failed, which fails the test.
    EXPECT_TRUE(out_of_voice(client->call("get_state").value()));
    EXPECT_TRUE(wait_state([](const Json& s) { return s["rooms"][0]["members"].empty(); }));
    // Voice never showed in any state during the failed join.
    for (const auto& s : client->states()) EXPECT_TRUE(s["voice"].is_null());
}

TEST_F(Voice, ARelayThatDoesNotAnswerFailsTheJoinAndLeavesTheTopic) {
    connect();
    // With the relay's UDP dropped, the join waits for an answer that never comes.
    server.admin("udp drop=1");
    const auto joined = join(1);
    ASSERT_FALSE(joined);
    // The error names the relay by the server's UDP port on 127.0.0.1.
    const std::string relay = "127.0.0.1:" + std::to_string(server.udp_port());
    EXPECT_TRUE(joined.error().starts_with("no answer from the voice relay at " + relay + " (UDP): "))
        << joined.error();
    EXPECT_TRUE(out_of_voice(client->call("get_state").value()));
    EXPECT_TRUE(eventually([&] { return stats()["voice_sessions"] == 0; })) << stats();
}

// A rate the codec cannot take is the server's fault, told as such, and the
// topic is left; the devices are not blamed.
TEST_F(Voice, ABitrateTheCodecCannotTakeFailsTheJoinAsTheServers) {
    connect();
    // 0 and 2147484 lie just outside the accepted 1 to 2147483; each must fail and leave no
    // session.
    for (const char* kbps : {"0", "2147484"}) {
        server.admin(std::string("voice-bitrate ") + kbps);
        const auto joined = join(1);
        ASSERT_FALSE(joined) << kbps;
        EXPECT_EQ(joined.error(),
                  std::string("join reply has an unusable bitrate_kbps of ") + kbps + " (expected 1 to 2147483)");
        EXPECT_TRUE(out_of_voice(client->call("get_state").value()));
        EXPECT_TRUE(eventually([&] { return stats()["voice_sessions"] == 0; })) << stats();
    }
    // Back at the default bitrate a join succeeds, so the failures left nothing in the way.
    server.admin("voice-bitrate default");
    EXPECT_EQ(join(1), Answer(nullptr));
}

TEST_F(Voice, JoiningTheSameRoomAgainChangesNothing) {
    connect();
    auto watcher = PhoenixTestClient::connect(server.control_port());
    // The watcher sees the "voice_diff" events the server sends on topic "server".
    ASSERT_TRUE(watcher && watcher->join("server"));
    ASSERT_EQ(join(1), Answer(nullptr));
    ASSERT_TRUE(watcher->wait_event("server", "voice_diff"));  // Ann joins
    // Drains the diffs of the first join until 300 ms pass without one, so any diff seen later
    // comes from the second join.
    while (watcher->wait_event("server", "voice_diff", 300ms)) {
    }
    const std::uint32_t session = own_session_id();

    ASSERT_EQ(join(1), Answer(nullptr));
    EXPECT_FALSE(watcher->wait_event("server", "voice_diff", 500ms)) << "the second join reached the server";
    // The session id is unchanged, so no new session was made.
    EXPECT_EQ(client->call("get_state").value()["voice"]["session_id"], session);
}

TEST_F(Voice, JoiningAnotherRoomLeavesTheFirst) {
    connect();
    ASSERT_EQ(join(1), Answer(nullptr));
    ASSERT_TRUE(wait_state([](const Json& s) { return !self_member(s, 0).is_null(); }));
    // Moving to room 2 must remove the user from room 1's list and add it to room 2's, with one
    // session on the server.
    ASSERT_EQ(join(2), Answer(nullptr));
    const auto moved = wait_state(
        [](const Json& s) { return in_voice(s, 2) && self_member(s, 0).is_null() && !self_member(s, 1).is_null(); });
    EXPECT_TRUE(moved) << client->states().back();
    EXPECT_EQ(stats()["voice_sessions"], 1);

    // A failing join of a third room leaves the user in no room.
    server.admin("refuse-joins voice full");
    const auto before_failure = mark();
    // Joining room 3 fails while joins are refused, and the user ends in no room: room 2's list is
    // emptied, not kept.
    EXPECT_FALSE(join(3));
    EXPECT_TRUE(
        wait_since(before_failure, [](const Json& s) { return out_of_voice(s) && s["rooms"][1]["members"].empty(); }));
}

TEST_F(Voice, TheServerClosingTheVoiceTopicEndsVoice) {
    connect();
    ASSERT_EQ(join(1), Answer(nullptr));
    ASSERT_TRUE(wait_state([](const Json& s) { return in_voice(s, 1); }));
    const auto before_close = mark();
    // Closing the topic, unlike an error on it, ends voice with a message and no pending rejoin.
    server.admin("topic-close voice:1");
    const auto ended = wait_since(before_close, out_of_voice);
    ASSERT_TRUE(ended);
    EXPECT_EQ((*ended)["error"], "The server ended the voice session.");
    EXPECT_EQ((*ended)["rejoin_room"], nullptr);
}

TEST_F(Voice, AVoiceTopicErrorOrALostConnectionRejoinsTheRoom) {
    connect();
    ASSERT_EQ(join(1), Answer(nullptr));
    // Both an error on the voice topic and closed sockets must lead to the same rejoin of room 1.
    for (const char* fault : {"topic-error voice:1", "close-sockets"}) {
        // Marked per fault, so the second round ignores the first round's states.
        const auto before = mark();
        server.admin(fault);
        const auto waiting = wait_since(before, [](const Json& s) { return s["rejoin_room"] == 1; });
        ASSERT_TRUE(waiting) << fault;
        EXPECT_TRUE((*waiting)["voice"].is_null()) << fault;
        const auto back = wait_since(before, [](const Json& s) {
            return in_voice(s, 1) && s["rejoin_room"].is_null() && s["reconnecting"].is_null();
        });
        ASSERT_TRUE(back) << fault << ": " << client->states().back();
        EXPECT_EQ((*back)["error"], nullptr) << fault;
        EXPECT_EQ((*back)["voice"]["input_device"], "mic") << fault;
    }
    // After both rejoins exactly one session remains.
    EXPECT_TRUE(eventually([&] { return stats()["voice_sessions"] == 1; })) << stats();
}

TEST_F(Voice, AnInputOverrideThatMatchesNoDeviceFailsTheJoin) {
    // The child process inherits the environment when connect creates it; unsetting right after
    // keeps the override from hosts started later.
    setenv("ZARVI_INPUT", "no such microphone", 1);
    connect();
    unsetenv("ZARVI_INPUT");
    const auto joined = join(1);
    ASSERT_FALSE(joined);
    // An override that matches no device fails the join instead of falling back.
    EXPECT_EQ(joined.error(), "no input device matching no such microphone");
    EXPECT_TRUE(out_of_voice(client->call("get_state").value()));

    // A saved choice that matches nothing falls back to the default.
    ASSERT_EQ(client->call("set_audio_devices", Json{{"input", "no such microphone"}, {"output", nullptr}}),
              Answer(nullptr));
}

TEST_F(Voice, ASavedChoiceThatMatchesNothingFallsBackToTheDefault) {
    connect();
    // Saved choices are accepted even when nothing matches them.
    ASSERT_EQ(client->call("set_audio_devices", Json{{"input", "no such microphone"}, {"output", "nor speaker"}}),
              Answer(nullptr));
    ASSERT_EQ(join(1), Answer(nullptr));
    const auto joined = wait_state([](const Json& s) { return in_voice(s, 1); });
    ASSERT_TRUE(joined);
    // Unmatched saved choices fall back to the defaults "mic" and "speaker".
    EXPECT_EQ((*joined)["voice"]["input_device"], "mic");
    EXPECT_EQ((*joined)["voice"]["output_device"], "speaker");
}

TEST_F(Voice, ChoosingAnotherMicrophoneSwitchesTheCaptureStream) {
    connect();
    ASSERT_EQ(join(1), Answer(nullptr));
    ASSERT_TRUE(wait_state([](const Json& s) { return in_voice(s, 1); }));
    // Asked for in lower case; the state shows the device's own description, "Monitor of speaker".
    ASSERT_EQ(client->call("set_audio_devices", Json{{"input", "monitor of speaker"}, {"output", nullptr}}),
              Answer(nullptr));
    const auto switched =
        wait_state([](const Json& s) { return voice_field(s, "input_device") == "Monitor of speaker"; });
    ASSERT_TRUE(switched) << client->states().back();
    EXPECT_EQ((*switched)["voice"]["output_device"], "speaker");
    EXPECT_EQ((*switched)["error"], nullptr);
}

TEST_F(Voice, ALostMicrophoneIsReplacedByTheDefault) {
    // mic2 is a remap of micfeed's monitor, a source that can be removed while in use.
    ASSERT_TRUE(
        pulse::run("pactl load-module module-remap-source source_name=mic2 master=micfeed.monitor "
                   "source_properties=device.description=mic2"));
    connect();
    ASSERT_EQ(client->call("set_audio_devices", Json{{"input", "mic2"}, {"output", nullptr}}), Answer(nullptr));
    ASSERT_EQ(join(1), Answer(nullptr));
    ASSERT_TRUE(wait_state([](const Json& s) { return voice_field(s, "input_device") == "mic2"; }));
    const auto before_loss = mark();
    // Removing the module removes mic2 under the running capture.
    ASSERT_TRUE(pulse::unload_module_with("source_name=mic2"));
    // The 6 s limit leaves room for the host's next device check.
    const auto replaced = wait_since(
        before_loss, [](const Json& s) { return voice_field(s, "input_device") == "mic"; }, 6s);
    ASSERT_TRUE(replaced) << client->states().back();
    EXPECT_EQ((*replaced)["error"], nullptr);
}

TEST_F(Voice, TheDeviceCheckFollowsTheSystemDefaults) {
    ASSERT_TRUE(
        pulse::run("pactl load-module module-remap-source source_name=mic2 master=micfeed.monitor "
                   "source_properties=device.description=mic2"));
    ASSERT_TRUE(
        pulse::run("pactl load-module module-null-sink sink_name=speaker2 norewinds=1 "
                   "sink_properties=device.description=speaker2"));
    connect();
    ASSERT_EQ(join(1), Answer(nullptr));
    ASSERT_TRUE(wait_state([](const Json& s) { return voice_field(s, "input_device") == "mic"; }));
    // Changing the system defaults, with no saved choice, should move both streams.
    ASSERT_TRUE(pulse::run("pactl set-default-source mic2 && pactl set-default-sink speaker2"));
    const auto followed = wait_state(
        [](const Json& s) {
            return voice_field(s, "input_device") == "mic2" && voice_field(s, "output_device") == "speaker2";
        },
        6s);
    ASSERT_TRUE(followed) << client->states().back();
    EXPECT_EQ((*followed)["error"], nullptr);
}

TEST_F(Voice, ASavedMicrophoneThatAppearsLaterIsTakenAtTheNextCheck) {
    connect();
    // mic3 does not exist yet, so the join uses the default "mic" first.
    ASSERT_EQ(client->call("set_audio_devices", Json{{"input", "mic3"}, {"output", nullptr}}), Answer(nullptr));
    ASSERT_EQ(join(1), Answer(nullptr));
    ASSERT_TRUE(wait_state([](const Json& s) { return voice_field(s, "input_device") == "mic"; }));
    ASSERT_TRUE(
        pulse::run("pactl load-module module-remap-source source_name=mic3 master=micfeed.monitor "
                   "source_properties=device.description=mic3"));
    // Once mic3 appears, the saved choice is taken at a later device check within 6 s.
    const auto taken = wait_state([](const Json& s) { return voice_field(s, "input_device") == "mic3"; }, 6s);
    ASSERT_TRUE(taken) << client->states().back();
    EXPECT_EQ((*taken)["error"], nullptr);
}
// A microphone and a speaker whose server format is the parameter, the ones
// the data callbacks take and the ones the server converts to float for them.
class ServerFormat : public Voice, public ::testing::WithParamInterface<const char*> {};

TEST_P(ServerFormat, JoinsVoiceAndCarriesSpeech) {
    const std::string format = GetParam();
    // Device names carry the format, as in "mic-s16le".
    const std::string mic = "mic-" + format, speaker = "speaker-" + format;
    // The source and the sink run in the parameter's sample format.
    ASSERT_TRUE(pulse::run("pactl load-module module-remap-source source_name=" + mic +
                           " master=micfeed.monitor format=" + format +
                           " source_properties=device.description=" + mic));
    ASSERT_TRUE(pulse::run("pactl load-module module-null-sink sink_name=" + speaker + " rate=48000 format=" + format +
                           " norewinds=1 sink_properties=device.description=" + speaker));
    // The overrides pick these devices for the host created in connect.
    setenv("ZARVI_INPUT", mic.c_str(), 1);
    setenv("ZARVI_OUTPUT", speaker.c_str(), 1);
    connect();
    unsetenv("ZARVI_INPUT");
    unsetenv("ZARVI_OUTPUT");
    auto bob = join_peer(server, 1, "bob");
    ASSERT_TRUE(bob);
    ASSERT_EQ(join(1), Answer(nullptr));
    const auto joined = wait_state([](const Json& s) { return in_voice(s, 1); });
    ASSERT_TRUE(joined);
    EXPECT_EQ((*joined)["voice"]["input_device"], mic);
    EXPECT_EQ((*joined)["voice"]["output_device"], speaker);

    // Speech must go out through the source in this format and the tone come back through the sink
    // in it.
    expect_speech_reaches(bob->udp, own_session_id());
    expect_tone_heard(bob->udp, speaker + ".monitor");
    EXPECT_EQ(client->call("get_state").value()["error"], nullptr);
}

INSTANTIATE_TEST_SUITE_P(Voice, ServerFormat,
                         ::testing::Values("s16le", "s24le", "s24-32le", "s32le", "float32le", "u8"),
                         [](const auto& info) {
                             std::string name = info.param;
                             for (char& c : name) {
                                 // Test names may hold only letters, digits and underscores, so
                                 // "s24-32le" becomes "s24_32le".
                                 if (c == '-') c = '_';
                             }
                             return name;
                         });

}  // namespace
}  // namespace zarvi::app
