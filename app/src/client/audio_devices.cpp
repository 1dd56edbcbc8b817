#include <cstdlib>

#include "session_worker.hpp"
#include "zarvi/base/unicode.hpp"
#include "zarvi/voice/device_lookup.hpp"
#include "zarvi/voice/device_streams.hpp"

namespace zarvi::app {
namespace {

using voice::StreamDirection;

constexpr auto kCheckInterval = std::chrono::seconds(2);
constexpr auto kCheckIntervalAfterProblem = std::chrono::seconds(10);

const char* override_variable(StreamDirection direction) {
    return direction == StreamDirection::Input ? "ZARVI_INPUT" : "ZARVI_OUTPUT";
}

// What the handle records of one direction's stream.
struct StreamRecord {
    std::string& name;
    std::optional<std::uint32_t>& buffer_frames;
    std::uint32_t& rate;
    voice::SharedFlag& failed;
};

// One direction of the check: reopen when the wanted device is another one
// or the stream failed, hand the new stream to the engine, record it.
template <class Command, class Open>
base::Result<void> keep_direction(SessionWorker& w, StreamDirection direction, const std::optional<std::string>& saved,
                                  StreamRecord record, Open open, const voice::SharedCounter& counter,
                                  const std::string& context) {
    auto wanted = resolve_audio_device(*w.audio_host, direction, saved);
    if (!wanted) return std::unexpected(std::move(wanted.error()));
    if (*wanted == record.name && !record.failed->load()) return {};
    voice::EngineHandle& engine = w.voice->engine;
    auto stream = open(*w.audio_host, *wanted, engine.device_buffer_ms, counter);
    if (!stream) return std::unexpected(std::move(stream.error()).context(context + *wanted));
    std::string name = stream->device_name;
    const auto buffer_frames = stream->buffer_frames;
    const auto rate = stream->sample_rate;
    voice::SharedFlag failed = stream->stream_failed;
    // A stream the engine can no longer take is closed with the command.
    if (!engine.commands.send(Command{std::move(*stream)})) {
        return std::unexpected(base::Error(kWorkerStopped).context(context + *wanted));
    }
    record.name = std::move(name);
    record.buffer_frames = buffer_frames;
    record.rate = rate;
    record.failed = std::move(failed);
    return {};
}

base::Result<void> check_devices(SessionWorker& w) {
    if (!w.voice) return {};
    voice::EngineHandle& engine = w.voice->engine;
    auto input = keep_direction<voice::ReplaceCapture>(
        w, StreamDirection::Input, w.devices.input,
        {engine.input_name, engine.capture_buffer_frames, engine.capture_rate, engine.capture_failed},
        voice::open_capture_stream, engine.stats->capture_overflows, "couldn't switch the microphone to ");
    if (!input) return input;
    return keep_direction<voice::ReplacePlayback>(
        w, StreamDirection::Output, w.devices.output,
        {engine.output_name, engine.playback_buffer_frames, engine.playback_rate, engine.playback_failed},
        voice::open_playback_stream, engine.stats->playback_underruns, "couldn't switch the output to ");
}

}  // namespace

base::Result<std::string> resolve_audio_device(voice::AudioHost& host, StreamDirection direction,
                                               const std::optional<std::string>& saved) {
    if (const char* value = std::getenv(override_variable(direction)); value && base::is_valid_utf8(value)) {
        return voice::find_device_name(host, direction, std::string(value));
    }
    if (!saved) return voice::find_device_name(host, direction, std::nullopt);
    auto found = voice::find_device_name(host, direction, saved);
    if (found) return found;
    return voice::find_device_name(host, direction, std::nullopt);
}

base::Result<void> apply_audio_devices(SessionWorker& w) {
    auto checked = check_devices(w);
    w.next_device_check = Clock::now() + (checked ? kCheckInterval : kCheckIntervalAfterProblem);
    if (checked) {
        w.device_problem.reset();
    } else {
        w.device_problem = checked.error().to_string();
    }
    return checked;
}

}  // namespace zarvi::app
