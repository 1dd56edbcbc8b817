/*
 * Builds capture and playback streams on an AudioDevice, each paired with one end of a sample ring
 * whose size argument is the config's sample rate. For capture, the ring's producer goes into the
 * input data callback and the consumer is returned. For playback it is the reverse. The data
 * callback's sample type follows the device's format where one is handled and is float otherwise.
 * Every stream error is printed, and only device-loss errors set the shared failure flag.
 */
#include "devices/stream_build.hpp"

#include <cstdio>
#include <type_traits>
#include <utility>

#include "devices/data_callbacks.hpp"

namespace zarvi::voice::devices {
namespace {

using base::Result;

// Called on a thread of the layer's for each stream error; only the two kinds
// that mean the device is gone mark the stream as failed.
void on_stream_error(StreamDirection direction, std::atomic<bool>& stream_failed, const StreamError& error) {
    if (error.kind == StreamErrorKind::DeviceNotAvailable || error.kind == StreamErrorKind::StreamInvalidated) {
        stream_failed.store(true);
    }
    const std::string_view word = direction_word(direction);
    const std::string_view text = stream_error_text(error);
    // %.*s with an int length is used because a string_view need not end in a null byte.
    std::fprintf(stderr, "%.*s stream error: %.*s\n", int(word.size()), word.data(), int(text.size()), text.data());
}

void on_capture_error(std::atomic<bool>& stream_failed, const StreamError& error) {
    on_stream_error(StreamDirection::Input, stream_failed, error);
}

void on_playback_error(std::atomic<bool>& stream_failed, const StreamError& error) {
    on_stream_error(StreamDirection::Output, stream_failed, error);
}

template <class Sample>
InputDataCallback capture_callback(CaptureState state) {
    // buffer.samples counts samples, not frames. mutable keeps the moved-in state non-const across
    // calls.
    return [state = std::move(state)](InputBuffer buffer) mutable {
        on_capture_data(state, std::span<const Sample>(static_cast<const Sample*>(buffer.data), buffer.samples));
    };
}

template <class Sample>
OutputDataCallback playback_callback(PlaybackState state) {
    return [state = std::move(state)](OutputBuffer buffer) mutable {
        on_playback_data(state, std::span<Sample>(static_cast<Sample*>(buffer.data), buffer.samples));
    };
}

// The sample format is left out here and passed separately, because with_sample_type may replace
// it.
StreamConfig stream_config(const DeviceConfig& config, std::optional<std::uint32_t> fixed_frames) {
    return {.channels = config.channels, .sample_rate = config.sample_rate, .fixed_frames = fixed_frames};
}

// Calls `build` with the device's own format when a data callback takes it,
// else with 32-bit float, which the server converts to and from.
template <class Build>
Result<std::unique_ptr<AudioStream>> with_sample_type(SampleFormat format, Build&& build) {
    switch (format) {
    case SampleFormat::I32:
        return build(std::type_identity<std::int32_t>{}, format);
    case SampleFormat::I16:
        return build(std::type_identity<std::int16_t>{}, format);
    case SampleFormat::U16:
        return build(std::type_identity<std::uint16_t>{}, format);
    // I24, U8, F32 and any other format build a float stream reported as F32; for example, a
    // device whose format is I24 gets an F32 stream.
    default:
        return build(std::type_identity<float>{}, SampleFormat::F32);
    }
}

Result<std::unique_ptr<AudioStream>> build_input_for_format(AudioDevice& device, const StreamConfig& config,
                                                            SampleFormat format, CaptureState state,
                                                            const SharedFlag& stream_failed) {
    // Copies the flag handle, so the error callback keeps its own reference for the stream's
    // lifetime.
    StreamErrorCallback on_error = [stream_failed](const StreamError& error) {
        on_capture_error(*stream_failed, error);
    };
    // [&] takes state by reference. Each branch of with_sample_type calls the lambda exactly once,
    // so state is moved only once.
    return with_sample_type(format, [&]<class Sample>(std::type_identity<Sample>, SampleFormat built_format) {
        return device.build_input_stream(config, built_format, capture_callback<Sample>(std::move(state)), on_error);
    });
}

Result<std::unique_ptr<AudioStream>> build_output_for_format(AudioDevice& device, const StreamConfig& config,
                                                             SampleFormat format, PlaybackState state,
                                                             const SharedFlag& stream_failed) {
    StreamErrorCallback on_error = [stream_failed](const StreamError& error) {
        on_playback_error(*stream_failed, error);
    };
    return with_sample_type(format, [&]<class Sample>(std::type_identity<Sample>, SampleFormat built_format) {
        return device.build_output_stream(config, built_format, playback_callback<Sample>(std::move(state)), on_error);
    });
}

}  // namespace

Result<BuiltStream<base::SampleConsumer>> build_capture_stream(const DeviceConfig& config, AudioDevice& device,
                                                               const SharedCounter& capture_overflows,
                                                               const SharedFlag& stream_failed,
                                                               std::optional<std::uint32_t> fixed_frames) {
    // With the host's configs, the rate is also the frame count of one second, e.g. 48000.
    auto [producer, consumer] = base::make_sample_ring(config.sample_rate);
    // scale is the reciprocal of the channel count, e.g. 0.5 for stereo.
    CaptureState state{.producer = std::move(producer),
                       .capture_overflows = capture_overflows,
                       .channels = config.channels,
                       .scale = 1.0f / static_cast<float>(config.channels)};
    auto stream = build_input_for_format(device, stream_config(config, fixed_frames), config.sample_format,
                                         std::move(state), stream_failed);
    if (!stream) return std::unexpected(std::move(stream.error()));
    // The stream now owns the producer inside its callback; the caller reads captured samples from
    // the returned consumer.
    return BuiltStream<base::SampleConsumer>{std::move(*stream), std::move(consumer)};
}

Result<BuiltStream<base::SampleProducer>> build_playback_stream(const DeviceConfig& config, AudioDevice& device,
                                                                const SharedCounter& playback_underruns,
                                                                const SharedFlag& stream_failed,
                                                                std::optional<std::uint32_t> fixed_frames) {
    auto [producer, consumer] = base::make_sample_ring(config.sample_rate);
    PlaybackState state{
        .consumer = std::move(consumer), .playback_underruns = playback_underruns, .channels = config.channels};
    auto stream = build_output_for_format(device, stream_config(config, fixed_frames), config.sample_format,
                                          std::move(state), stream_failed);
    if (!stream) return std::unexpected(std::move(stream.error()));
    // The caller writes samples into the returned producer, and the stream's callback drains the
    // consumer.
    return BuiltStream<base::SampleProducer>{std::move(*stream), std::move(producer)};
}

}  // namespace zarvi::voice::devices
