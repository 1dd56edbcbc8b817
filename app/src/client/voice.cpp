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
base::Result<VoiceSession> enter_voice(SessionWorker& worker, std::uint64_t room_id) {
    auto channel =
        worker.connection->client.join_topic("voice:" + std::to_string(room_id), shell::Json{{"name", worker.name}});
    if (!channel) return std::unexpected(std::move(channel.error()));
    shell::Json reply_json = channel->take_reply();
    auto reply = read_voice_join_reply(reply_json);
    forget_secret_text(reply_json);
    if (!reply) return std::unexpected(std::move(reply.error()));
    auto transport = open_link(worker.server, *reply);
    if (!transport) return std::unexpected(std::move(transport.error()));

    // Set to the user's choice before the engine starts, so that no frame of a
    // muted user goes out before the mute push.
    auto flags = std::make_shared<voice::VoiceFlags>();
    flags->muted.store(worker.muted || worker.deafened);
    flags->deafened.store(worker.deafened);
    auto input = resolve_audio_device(*worker.audio_host, StreamDirection::Input, worker.devices.input);
    if (!input) return std::unexpected(std::move(input.error()));
    auto output = resolve_audio_device(*worker.audio_host, StreamDirection::Output, worker.devices.output);
    if (!output) return std::unexpected(std::move(output.error()));

    // The gate's settings are fixed: a factor of 10 over the noise floor,
    // a floor of at least 1e-5, 15 frames of hold, voice probability 0.5.
    auto engine = voice::start_voice_engine(
        *worker.audio_host,
        engine_config(std::move(*input), std::move(*output), reply->bitrate_kbps, worker.processing),
        std::move(*transport), voice::VoiceGate(flags));
    if (!engine) return std::unexpected(std::move(engine.error()).context("could not open the audio devices"));
    return VoiceSession(std::move(*engine), std::move(*channel), std::move(flags), room_id, reply->session_id);
}

}  // namespace

base::Result<void> join_voice_room(SessionWorker& worker, std::uint64_t room_id) {
    if (worker.voice && worker.voice->room_id == room_id) return {};
    drop_voice_session(worker);
    if (!worker.connection) return base::fail("not connected");
    auto session = enter_voice(worker, room_id);
    if (!session) return std::unexpected(std::move(session.error()));
    worker.voice.emplace(std::move(*session));
    worker.next_device_check = Clock::now() + kFirstDeviceCheck;
    worker.device_problem.reset();
    return push_mute_state(worker);
}

base::Result<void> push_mute_state(SessionWorker& worker) {
    if (!worker.voice) return {};
    const bool muted = worker.muted || worker.deafened;
    worker.voice->flags->muted.store(muted);
    worker.voice->flags->deafened.store(worker.deafened);
    const control::ChannelHandle& channel = worker.voice->voice_channel;
    // A std::map object: "deafened" is written before "muted".
    auto reply = control::push_request(channel.shared(), channel.join_ref(), channel.topic(), "set_state",
                                       shell::Json{{"muted", muted}, {"deafened", worker.deafened}});
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (!reply->ok) {
        return base::fail("the server refused the mute state: " +
                          reply->response.dump(-1, ' ', false, shell::Json::error_handler_t::replace));
    }
    return {};
}

void drop_voice_session(SessionWorker& worker) { worker.voice.reset(); }

}  // namespace zarvi::app
