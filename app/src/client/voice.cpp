#include "session_worker.hpp"
#include "voice_reply.hpp"
#include "zarvi/voice/udp_transport.hpp"

namespace zarvi::app {
namespace {

using voice::StreamDirection;

constexpr auto kFirstDeviceCheck = std::chrono::seconds(2);

// The engine's defaults are the session's own settings (5 % expected loss,
// in-band error correction, 10 ms device buffers, 1 to 4 jitter frames, a
// 15 ms playback target); the join gives the devices, bitrate and processing.
voice::EngineConfig engine_config(std::string input, std::string output, std::uint32_t bitrate_kbps,
                                  const Processing& processing) {
    voice::EngineConfig config;
    config.input_name = std::move(input);
    config.output_name = std::move(output);
    config.bitrate = bitrate_bps(bitrate_kbps);
    config.processing = processing;
    return config;
}

// The secret is not kept once the link's keys are derived: its bytes are
// overwritten when the join's copy goes.
struct SecretWipe {
    proto::SessionSecret& secret;
    ~SecretWipe() {
        volatile std::uint8_t* bytes = secret.data();
        for (std::size_t i = 0; i < secret.size(); ++i) bytes[i] = 0;
    }
};

void forget_secret_text(shell::Json& reply) {
    if (!reply.is_object()) return;
    const auto found = reply.find("secret_hex");
    if (found == reply.end() || !found->is_string()) return;
    auto& text = found->get_ref<std::string&>();
    volatile char* chars = text.data();
    for (std::size_t i = 0; i < text.size(); ++i) chars[i] = '0';
    reply.erase(found);
}

// The UDP link to the relay at the server's host; the join's copy of the
// secret is wiped whatever the outcome.
base::Result<std::unique_ptr<voice::UdpTransport>> open_link(const std::string& server, VoiceJoinReply& reply) {
    const SecretWipe wipe{reply.secret};
    auto relay = relay_address(server, reply.udp_port);
    if (!relay) return std::unexpected(std::move(relay.error()));
    return base::with_context(voice::open_voice_link(*relay, reply.session_id, reply.secret),
                              "no answer from the voice relay at " + *relay + " (UDP)");
}

// Everything of a join up to the running engine; on failure what was built
// is released here (the topic handle is dropped, which leaves the topic).
base::Result<VoiceSession> enter_voice(SessionWorker& w, std::uint64_t room_id) {
    auto channel = w.connection->client.join_topic("voice:" + std::to_string(room_id), shell::Json{{"name", w.name}});
    if (!channel) return std::unexpected(std::move(channel.error()));
    shell::Json reply_json = channel->take_reply();
    auto reply = read_voice_join_reply(reply_json);
    forget_secret_text(reply_json);
    if (!reply) return std::unexpected(std::move(reply.error()));
    auto transport = open_link(w.server, *reply);
    if (!transport) return std::unexpected(std::move(transport.error()));

    // Set to the user's choice before the engine starts, so that no frame of a
    // muted user goes out before the mute push.
    auto flags = std::make_shared<voice::VoiceFlags>();
    flags->muted.store(w.muted || w.deafened);
    flags->deafened.store(w.deafened);
    auto input = resolve_audio_device(*w.audio_host, StreamDirection::Input, w.devices.input);
    if (!input) return std::unexpected(std::move(input.error()));
    auto output = resolve_audio_device(*w.audio_host, StreamDirection::Output, w.devices.output);
    if (!output) return std::unexpected(std::move(output.error()));

    // The gate's settings are fixed: a factor of 10 over the noise floor,
    // a floor of at least 1e-5, 15 frames of hold, voice probability 0.5.
    auto engine = voice::start_voice_engine(
        *w.audio_host, engine_config(std::move(*input), std::move(*output), reply->bitrate_kbps, w.processing),
        std::move(*transport), voice::VoiceGate(flags));
    if (!engine) return std::unexpected(std::move(engine.error()).context("could not open the audio devices"));
    return VoiceSession(std::move(*engine), std::move(*channel), std::move(flags), room_id, reply->session_id);
}

}  // namespace

base::Result<void> join_voice_room(SessionWorker& w, std::uint64_t room_id) {
    if (w.voice && w.voice->room_id == room_id) return {};
    drop_voice_session(w);
    if (!w.connection) return base::fail("not connected");
    auto session = enter_voice(w, room_id);
    if (!session) return std::unexpected(std::move(session.error()));
    w.voice.emplace(std::move(*session));
    w.next_device_check = Clock::now() + kFirstDeviceCheck;
    w.device_problem.reset();
    return push_mute_state(w);
}

base::Result<void> push_mute_state(SessionWorker& w) {
    if (!w.voice) return {};
    const bool muted = w.muted || w.deafened;
    w.voice->flags->muted.store(muted);
    w.voice->flags->deafened.store(w.deafened);
    const control::ChannelHandle& channel = w.voice->voice_channel;
    // A std::map object: "deafened" is written before "muted".
    auto reply = control::push_request(channel.shared(), channel.join_ref(), channel.topic(), "set_state",
                                       shell::Json{{"muted", muted}, {"deafened", w.deafened}});
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (!reply->ok) {
        return base::fail("the server refused the mute state: " +
                          reply->response.dump(-1, ' ', false, shell::Json::error_handler_t::replace));
    }
    return {};
}

void drop_voice_session(SessionWorker& w) { w.voice.reset(); }

}  // namespace zarvi::app
