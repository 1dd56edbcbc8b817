/*
 * Builds everything an engine needs before its thread starts, and splits it into the worker's
 * state and the caller's handle. Capture opens before playback. Then come the encoder, one
 * resampler to kEngineRate, one resampler back from it, and the optional processor. Each step that
 * fails returns its error at once, and everything built so far is destroyed with the locals. The
 * handle and the state share three things: the stats, the stop flag and the two ends of one
 * command channel. Through these the handle later stops, commands and watches the worker.
 */
#include "engine/engine_build.hpp"

#include <utility>

#include "engine/echo_delay.hpp"

namespace zarvi::voice {
namespace {

// Returns an empty vector whose capacity is already reserved, so filling it up to room samples
// during a pass does not allocate.
std::vector<float> with_room(std::size_t room) {
    std::vector<float> samples;
    samples.reserve(room);
    return samples;
}

}  // namespace

base::Result<BuiltEngine> build_engine(AudioHost& host, const EngineConfig& config,
                                       std::unique_ptr<VoiceTransport> transport, std::optional<VoiceGate> gate) {
    // Held here so that a failure destroys them before the caller sees it.
    std::unique_ptr<VoiceTransport> owned_transport = std::move(transport);
    std::optional<VoiceGate> owned_gate = std::move(gate);

    // Made first because each stream takes a counter inside it. The handle and the worker state
    // each keep a shared pointer to it.
    auto stats = std::make_shared<EngineStats>();
    // If playback then fails, the capture stream opened here is destroyed on return.
    auto capture = open_capture_stream(host, config.input_name, config.device_buffer_ms, stats->capture_overflows);
    if (!capture) return std::unexpected(std::move(capture.error()));
    auto playback = open_playback_stream(host, config.output_name, config.device_buffer_ms, stats->playback_underruns);
    if (!playback) return std::unexpected(std::move(playback.error()));

    EngineHandle handle;
    handle.input_name = capture->device_name;
    handle.capture_buffer_frames = capture->buffer_frames;
    handle.capture_rate = capture->sample_rate;
    handle.capture_failed = capture->stream_failed;
    handle.output_name = playback->device_name;
    handle.playback_buffer_frames = playback->buffer_frames;
    handle.playback_rate = playback->sample_rate;
    handle.playback_failed = playback->stream_failed;
    handle.stats = stats;
    handle.device_buffer_ms = config.device_buffer_ms;
    // Starts false; the handle sets it and engine_loop reads it at the top of every pass.
    handle.stop_flag = std::make_shared<std::atomic<bool>>(false);
    // The handle keeps the sending end and the worker state takes the receiving end, which
    // apply_commands drains.
    auto [commands, command_receiver] = base::make_channel<EngineCommand>();
    handle.commands = std::move(commands);

    auto encoder = OpusEncoderHandle::create(EncoderSettings{
        .bitrate = config.bitrate,
        .inband_fec = config.inband_fec,
        .packet_loss_percent = config.packet_loss_percent,
    });
    if (!encoder) return std::unexpected(std::move(encoder.error()));
    // Allocated once at full size and zero-filled.
    std::vector<std::uint8_t> packet_buffer(kPacketBufferBytes, 0);

    // Capture is converted from the device's rate to kEngineRate, and playback from kEngineRate to
    // its device's rate.
    auto capture_resampler = new_resampler(capture->sample_rate, kEngineRate);
    if (!capture_resampler) return std::unexpected(std::move(capture_resampler.error()));
    auto playback_resampler = new_resampler(kEngineRate, playback->sample_rate);
    if (!playback_resampler) return std::unexpected(std::move(playback_resampler.error()));

    std::optional<VoiceProcessor> processor;
    // Built only when the config has settings. Otherwise an UpdateProcessing command creates it
    // later.
    if (config.processing) processor.emplace(*config.processing);

    // Integer division, so a rate that does not divide evenly drops the remainder.
    const std::uint32_t capture_chunk = capture->sample_rate / kDeviceChunksPerSecond;
    const std::uint32_t playback_chunk = playback->sample_rate / kDeviceChunksPerSecond;
    std::vector<ReceivedAudio> received;
    received.reserve(kReceivedRoom);
    // Every result moved in here was checked above. capture_read starts at full chunk size, filled
    // with zeros, while the accumulator and the staging buffer start empty with room reserved.
    BuiltEngine built{
        .state =
            WorkerState{
                .packet_buffer = std::move(packet_buffer),
                .capture_read = std::vector<float>(capture_chunk, 0.0f),
                .frame_accumulator = with_room(kAccumulatorRoom),
                .received = std::move(received),
                .playback_staging = with_room(playback_chunk),
                .speakers = new_speaker_table(),
                .processor = std::move(processor),
                .capture_resampler = std::move(*capture_resampler),
                .playback_resampler = std::move(*playback_resampler),
                .encoder = std::move(*encoder),
                .commands = std::move(command_receiver),
                .stop_flag = handle.stop_flag,
                .stats = stats,
                .gate = std::move(owned_gate),
                .transport = std::move(owned_transport),
                .releaser = std::make_unique<StreamReleaser>(),
                .playback = std::move(*playback),
                .capture = std::move(*capture),
                .device_buffer_ms = config.device_buffer_ms,
                .jitter_min_frames = config.jitter_min_frames,
                .jitter_max_frames = config.jitter_max_frames,
                .playback_target_ms = config.playback_target_ms,
                .last_stats_update = std::chrono::steady_clock::now(),
            },
        .handle = std::move(handle),
    };
    // Computed only once the state holds both streams. apply_command refreshes it again after each
    // command.
    refresh_echo_delay_hint(built.state);
    return built;
}

}  // namespace zarvi::voice
