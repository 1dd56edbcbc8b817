/*
 * Applies control commands to the worker state between passes: a new capture device, a new
 * playback device, or new processing settings. A stream that is being retired is never stopped on
 * the worker thread; it goes to the releaser. Commands are taken one at a time. One that needs a
 * releaser slot when none is free is parked in waiting_command, and it and everything behind it
 * wait for a later pass, so order is kept.
 */
#include "engine/engine_commands.hpp"

#include <utility>

#include "engine/echo_delay.hpp"

namespace zarvi::voice {
namespace {

// Integer division, the same as engine_build uses to size its buffers.
std::size_t chunk_samples(std::uint32_t rate) { return rate / kDeviceChunksPerSecond; }

base::Result<void> replace_capture(WorkerState& state, CaptureStreamHandle stream) {
    // A converter is rebuilt only when the rate changes. At the same rate the old converter and
    // the read buffer stay.
    if (stream.sample_rate != state.capture.sample_rate) {
        auto converter = new_resampler(stream.sample_rate, kEngineRate);
        if (!converter) {
            // The state stays as it was, and the refused stream is closed through the releaser
            // like any retired one.
            state.releaser->hand_over(std::move(stream));
            return std::unexpected(std::move(converter.error()));
        }
        // The input the old converter held belongs to the old device.
        state.capture_resampler = std::move(*converter);
        // Resized so that one read fills one chunk at the new rate.
        state.capture_read.assign(chunk_samples(stream.sample_rate), 0.0f);
    }
    // The old device stops on the releasing thread; samples still in its
    // ring are lost.
    state.releaser->hand_over(std::exchange(state.capture, std::move(stream)));
    return {};
}

base::Result<void> replace_playback(WorkerState& state, PlaybackStreamHandle stream) {
    if (stream.sample_rate != state.playback.sample_rate) {
        auto converter = new_resampler(kEngineRate, stream.sample_rate);
        if (!converter) {
            state.releaser->hand_over(std::move(stream));
            return std::unexpected(std::move(converter.error()));
        }
        state.playback_resampler = std::move(*converter);
        // Samples staged at the old rate would play at the wrong rate on the new device, so they
        // are dropped.
        state.playback_staging.clear();
        state.playback_staging.reserve(chunk_samples(stream.sample_rate));
    }
    state.releaser->hand_over(std::exchange(state.playback, std::move(stream)));
    return {};
}

void update_processing(WorkerState& state, const Processing& settings) {
    // Once built, the chain stays for the life of the engine.
    if (state.processor) {
        state.processor->update(settings);
    } else {
        state.processor.emplace(settings);
    }
}

// Every command except UpdateProcessing hands a stream to the releaser, so only those need a free
// slot.
bool retires_a_stream(const EngineCommand& command) { return !std::holds_alternative<UpdateProcessing>(command); }

}  // namespace

base::Result<void> apply_command(WorkerState& state, EngineCommand command) {
    base::Result<void> applied;
    if (auto* capture = std::get_if<ReplaceCapture>(&command)) {
        applied = replace_capture(state, std::move(capture->stream));
    } else if (auto* playback = std::get_if<ReplacePlayback>(&command)) {
        applied = replace_playback(state, std::move(playback->stream));
    } else {
        update_processing(state, std::get<UpdateProcessing>(command).processing);
    }
    // On failure the echo delay hint is left unrefreshed.
    if (!applied) return applied;
    refresh_echo_delay_hint(state);
    return {};
}

base::Result<void> apply_commands(WorkerState& state) {
    while (true) {
        // A new command is received only when none is parked from an earlier pass.
        if (!state.waiting_command) {
            auto command = state.commands.try_recv();
            // An empty or closed channel ends the drain without error.
            if (!command) return {};
            state.waiting_command = std::move(*command);
        }
        // The command stays parked, and commands behind it stay in the channel.
        if (retires_a_stream(*state.waiting_command) && !state.releaser->has_room()) return {};
        EngineCommand command = std::move(*state.waiting_command);
        // Cleared before applying, so a failing command is not retried on the next pass.
        state.waiting_command.reset();
        // The first failure ends the drain; later commands stay in the channel.
        if (auto applied = apply_command(state, std::move(command)); !applied) return applied;
    }
}

}  // namespace zarvi::voice
