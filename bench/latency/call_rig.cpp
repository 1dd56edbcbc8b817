/*
 * Builds the rig's pieces: it loads PulseAudio modules through pactl, joins one member to the
 * voice room and starts its engine on a UDP voice link, synthesizes test speech, and records the
 * probe while that speech plays. load_probe_devices has to run before join_call is given the rig's
 * device names. speak_and_record only captures the call's path while both members are joined.
 * Speech comes from espeak-ng piped through sox as raw 48 kHz mono floats, the form that play_into
 * is handed.
 */
#include "call_rig.hpp"

#include <cstring>
#include <future>

#include "pulse_support.hpp"
#include "zarvi/devserver/testing/udp_test_peer.hpp"
#include "zarvi/voice/udp_transport.hpp"
#include "zarvi/voice/voice_gate.hpp"

namespace zarvi::bench {
namespace {

namespace pulse = voice::pulse;

// The recording's channel count matches the probe sink: mouth on the left, ear on the right.
constexpr unsigned kChannels = 2;
constexpr const char* kRoomTopic = "voice:1";

// Each entry goes to pactl load-module in this order. probe comes first because the remaps after
// it name probe or probe.monitor as their master. mouth and lat-ear each write one channel of
// probe, and lat-mic-a reads probe's left channel back from its monitor, so what is played into
// mouth becomes A's microphone input.
const char* const kLoads[] = {
    "module-null-sink sink_name=probe channels=2 rate=48000 format=float32le norewinds=1 "
    "sink_properties=device.description=probe",
    "module-remap-sink sink_name=mouth master=probe channels=1 master_channel_map=front-left channel_map=mono "
    "sink_properties=device.description=mouth",
    "module-remap-sink sink_name=lat-ear master=probe channels=1 master_channel_map=front-right "
    "channel_map=mono sink_properties=device.description=lat-ear",
    "module-remap-source source_name=lat-mic-a master=probe.monitor channels=1 master_channel_map=front-left "
    "channel_map=mono source_properties=device.description=lat-mic-a",
    "module-null-sink sink_name=lat-speaker-a rate=48000 norewinds=1 "
    "sink_properties=device.description=lat-speaker-a",
    "module-remap-source source_name=lat-mic-b master=micfeed.monitor "
    "source_properties=device.description=lat-mic-b",
};

// Phrases of about one second each, one talk spurt apiece.
const char* const kPhrases[] = {
    "one two three four",   "the quick brown fox",  "jumps over the lazy dog", "voice chat needs clear speech",
    "five six seven eight", "even in a noisy room",
};

}  // namespace

// Stops at the first module that fails and returns its error; modules loaded before it are left
// loaded.
base::Result<void> load_probe_devices() {
    for (const char* load : kLoads) {
        if (auto loaded = pulse::run(std::string("pactl load-module ") + load); !loaded)
            return std::unexpected(std::move(loaded.error()));
    }
    return {};
}

base::Result<Member> join_call(devserver::testing::TestServer& server, voice::AudioHost& host, const std::string& name,
                               const std::string& input, const std::string& output) {
    // Each member gets its own control connection, which is kept in the returned Member beside its
    // engine.
    auto control = devserver::testing::PhoenixTestClient::connect(server.control_port());
    if (!control) return std::unexpected(std::move(control.error()));
    const auto reply = control->join(kRoomTopic, {{"name", name}});
    // Element 4 of the Phoenix reply array is the payload. A missing reply or any status other
    // than "ok" refuses the join.
    if (!reply || (*reply)[4]["status"] != "ok") return base::fail("the voice join was refused");
    const auto& response = (*reply)[4]["response"];
    // The hex secret and the session id from the join response key the UDP link to the server's
    // voice port on loopback.
    const auto secret = devserver::testing::secret_from_hex(response["secret_hex"].get<std::string>());
    if (!secret) return base::fail("the voice join gave a malformed secret");
    auto link = voice::open_voice_link("127.0.0.1:" + std::to_string(server.udp_port()),
                                       response["session_id"].get<std::uint32_t>(), *secret);
    if (!link) return std::unexpected(std::move(link.error()));
    voice::EngineConfig config;
    config.input_name = input;
    config.output_name = output;
    // A default-constructed Processing gives the default processing. Each member's gate gets a
    // fresh VoiceFlags of its own.
    config.processing = voice::Processing{};
    auto engine = voice::start_voice_engine(host, std::move(config), std::move(*link),
                                            voice::VoiceGate(std::make_shared<voice::VoiceFlags>()));
    if (!engine) return std::unexpected(std::move(engine.error()));
    return Member{std::move(*control), std::move(*engine)};
}

base::Result<std::vector<float>> speak_and_record(const std::vector<float>& samples, unsigned tail_ms) {
    // For example, 10 s of speech (480000 samples) with tail_ms 1000 adds 48000 frames, giving
    // 528000. At two 4-byte floats per frame, head ends parec after 4224000 bytes.
    const std::size_t frames = samples.size() + std::size_t(pulse::kRate) * tail_ms / 1000;
    // The recording is launched on its own thread before playback begins, and the lambda takes
    // frames by copy.
    auto recording = std::async(std::launch::async, [frames] {
        return pulse::run(
            "parec --raw --format=float32le --rate=48000 --channels=2 --latency-msec=20 "
            "--device=probe.monitor 2>/dev/null | head -c " +
            std::to_string(frames * kChannels * sizeof(float)));
    });
    // An early return here still waits, because a std::async future blocks in its destructor until
    // the recording command returns.
    if (auto played = pulse::play_into("mouth", samples); !played) return std::unexpected(std::move(played.error()));
    auto raw = recording.get();
    if (!raw) return std::unexpected(std::move(raw.error()));
    // The integer division drops any trailing partial float in the raw bytes.
    std::vector<float> stereo(raw->size() / sizeof(float));
    std::memcpy(stereo.data(), raw->data(), stereo.size() * sizeof(float));
    return stereo;
}

base::Result<std::vector<float>> talk_spurts(unsigned pause_ms) {
    // With 1500 ms, the pause is 72000 zero samples. The speech opens with one pause and has
    // another after each phrase.
    const std::vector<float> pause(std::size_t(pulse::kRate) * pause_ms / 1000, 0.0f);
    std::vector<float> speech = pause;
    for (const char* phrase : kPhrases) {
        // sox's norm -3 normalizes each phrase to a peak of -3 dBFS, so every spurt plays at the
        // same level.
        auto raw = pulse::run(std::string("espeak-ng --stdout '") + phrase +
                              "' | sox -t wav - -t raw -e floating-point -b 32 -r 48000 -c 1 - norm -3");
        if (!raw) return std::unexpected(std::move(raw.error()));
        const std::size_t start = speech.size();
        // The raw bytes are appended as whole floats, and any leftover bytes are ignored.
        speech.resize(start + raw->size() / sizeof(float));
        std::memcpy(speech.data() + start, raw->data(), (speech.size() - start) * sizeof(float));
        speech.insert(speech.end(), pause.begin(), pause.end());
    }
    return speech;
}

}  // namespace zarvi::bench
