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
// A stream reopened after a failure that fails again on the same device
// within this time of its opening is a device that opens but delivers
// nothing (a suspended source): longer than the retry after a problem, so it
// keeps counting while the check retries.
constexpr auto kFailedSoonAfterOpening = std::chrono::seconds(15);
// A check waits this long at most for a sound server that answers late, both
// directions together, so that a switch (and every command queued behind it)
// answers in time.
constexpr auto kCheckServerWaitLimit = std::chrono::seconds(3);

const char* override_variable(StreamDirection direction) {
    return direction == StreamDirection::Input ? "ZARVI_INPUT" : "ZARVI_OUTPUT";
}

// What the handle records of one direction's stream.
struct StreamRecord {
    std::string& name;
    std::optional<std::uint32_t>& buffer_frames;
    std::uint32_t& rate;
    voice::SharedFlag& failed;
    StreamHistory& history;
};

// How the problems of one direction are worded.
struct DirectionWords {
    // "couldn't switch the microphone to ", then the device.
    std::string switch_context;
    // "the microphone ", then the device, then this.
    std::string device;
    std::string fails_soon;
};

// One direction of the check: reopen when the wanted device is another one
// or the stream failed, hand the new stream to the engine, record it. An
// error is a problem that ends the check; a value is one that lets it go on
// (the stream was reopened, but its device keeps failing).
template <class Command, class Open>
base::Result<std::optional<base::Error>> keep_direction(SessionWorker& worker, StreamDirection direction,
                                                        const std::optional<std::string>& saved, StreamRecord record,
                                                        Open open, const voice::SharedCounter& counter,
                                                        const DirectionWords& words) {
    auto wanted = resolve_audio_device(*worker.audio_host, direction, saved);
    if (!wanted) return std::unexpected(std::move(wanted.error()));
    const bool failed = record.failed->load();
    if (*wanted == record.name && !failed) return std::nullopt;
    const bool same_device_failed = failed && *wanted == record.name;
    // Reopened all the same, so that it works again as soon as it can.
    const bool failed_soon = same_device_failed && record.history.reopened_after_failure &&
                             Clock::now() - record.history.opened < kFailedSoonAfterOpening;
    const std::string& context = words.switch_context;
    voice::EngineHandle& engine = worker.voice->engine;
    auto stream = open(*worker.audio_host, *wanted, engine.device_buffer_ms, counter);
    if (!stream) return std::unexpected(std::move(stream.error()).context(context + *wanted));
    std::string name = stream->device_name;
    const auto buffer_frames = stream->buffer_frames;
    const auto rate = stream->sample_rate;
    voice::SharedFlag new_failed = stream->stream_failed;
    // A stream the engine can no longer take is closed with the command.
    if (!engine.commands.send(Command{std::move(*stream)})) {
        return std::unexpected(base::Error(kWorkerStopped).context(context + *wanted));
    }
    record.name = std::move(name);
    record.buffer_frames = buffer_frames;
    record.rate = rate;
    record.failed = std::move(new_failed);
    record.history = {.opened = Clock::now(), .reopened_after_failure = same_device_failed};
    if (failed_soon) return base::Error(words.device + record.name + words.fails_soon);
    return std::nullopt;
}

base::Result<void> check_devices(SessionWorker& worker) {
    if (!worker.voice) return {};
    voice::EngineHandle& engine = worker.voice->engine;
    static const DirectionWords kInput{.switch_context = "couldn't switch the microphone to ",
                                       .device = "the microphone ",
                                       .fails_soon = " stops delivering sound soon after it opens"};
    static const DirectionWords kOutput{.switch_context = "couldn't switch the output to ",
                                        .device = "the output ",
                                        .fails_soon = " stops playing soon after it opens"};
    auto input =
        keep_direction<voice::ReplaceCapture>(worker, StreamDirection::Input, worker.devices.input,
                                              {engine.input_name, engine.capture_buffer_frames, engine.capture_rate,
                                               engine.capture_failed, worker.voice->capture_history},
                                              voice::open_capture_stream, engine.stats->capture_overflows, kInput);
    if (!input) return std::unexpected(std::move(input.error()));
    auto output =
        keep_direction<voice::ReplacePlayback>(worker, StreamDirection::Output, worker.devices.output,
                                               {engine.output_name, engine.playback_buffer_frames, engine.playback_rate,
                                                engine.playback_failed, worker.voice->playback_history},
                                               voice::open_playback_stream, engine.stats->playback_underruns, kOutput);
    if (!output) return std::unexpected(std::move(output.error()));
    if (*input) return std::unexpected(std::move(**input));
    if (*output) return std::unexpected(std::move(**output));
    return {};
}

}  // namespace

base::Result<std::string> resolve_audio_device(voice::AudioHost& host, StreamDirection direction,
                                               const std::optional<std::string>& saved) {
    if (const char* value = std::getenv(override_variable(direction)); value && base::is_valid_utf8(value)) {
        return voice::find_device_name(host, direction, std::string(value));
    }
    if (!saved) return voice::find_device_name(host, direction, std::nullopt);
    // Falls back to the default only when the saved device is not there.
    return voice::find_device_name_or_default(host, direction, *saved);
}

base::Result<void> apply_audio_devices(SessionWorker& worker) {
    const voice::ServerWaitDeadline deadline(voice::ServerWaitDeadline::Clock::now() + kCheckServerWaitLimit);
    auto checked = check_devices(worker);
    worker.next_device_check = Clock::now() + (checked ? kCheckInterval : kCheckIntervalAfterProblem);
    if (checked) {
        worker.device_problem.reset();
    } else {
        worker.device_problem = checked.error().to_string();
    }
    return checked;
}

}  // namespace zarvi::app
