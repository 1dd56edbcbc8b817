/*
 * Holds shared helpers of the audio device layer. The first is the "server not answering" error,
 * recognised by its fixed text. The second is ServerWaitDeadline, a scoped guard that sets a
 * per-thread limit on waits for the sound server. The rest turn stream directions, sample formats
 * and stream errors into text.
 */
#include "zarvi/voice/audio_layer.hpp"

#include <algorithm>
#include <array>

namespace zarvi::voice {
namespace {

constexpr std::string_view kServerNotAnswering = "the sound server is not answering";

// Kept per thread, so a deadline set on one thread never limits waits on another; empty means no
// limit.
thread_local std::optional<ServerWaitDeadline::Clock::time_point> server_wait_deadline;

}  // namespace

base::Error server_not_answering_error() { return base::Error(std::string(kServerNotAnswering)); }

// Only the last entry of the error's chain is compared with the fixed text.
bool is_server_not_answering(const base::Error& error) { return error.chain().back() == kServerNotAnswering; }

ServerWaitDeadline::ServerWaitDeadline(Clock::time_point until) : outer_(server_wait_deadline) {
    // Nesting only narrows the limit. For example, an outer deadline at 2 s and an inner one at 5
    // s leave 2 s in force.
    server_wait_deadline = outer_ ? std::min(*outer_, until) : until;
}

// Restores the enclosing value, so guards on one thread have to end in the reverse order of their
// creation.
ServerWaitDeadline::~ServerWaitDeadline() { server_wait_deadline = outer_; }

std::optional<ServerWaitDeadline::Clock::time_point> ServerWaitDeadline::current() { return server_wait_deadline; }

std::string_view direction_word(StreamDirection direction) {
    return direction == StreamDirection::Input ? "input" : "output";
}

base::Error unsupported_direction_error(StreamDirection direction) {
    return base::Error(direction == StreamDirection::Input ? "Device does not support input"
                                                           : "Device does not support output");
}

std::string_view sample_format_name(SampleFormat format) {
    static constexpr std::array<std::string_view, 15> kNames = {
        "I8", "I16", "I24", "I32", "I64", "U8", "U16", "U24", "U32", "U64", "F32", "F64", "DsdU8", "DsdU16", "DsdU32",
    };
    // The name is picked by the enumerator's underlying value, position 0 being "I8".
    return kNames[static_cast<std::size_t>(format)];
}

std::string_view stream_error_text(const StreamError& error) {
    // A message from the stream wins over the fixed text for its kind; Other falls through to the
    // generic text.
    if (!error.message.empty()) return error.message;
    switch (error.kind) {
    case StreamErrorKind::DeviceNotAvailable:
        return "the requested device is no longer available";
    case StreamErrorKind::StreamInvalidated:
        return "the stream is no longer valid";
    case StreamErrorKind::Other:
        break;
    }
    return "the stream failed";
}

}  // namespace zarvi::voice
