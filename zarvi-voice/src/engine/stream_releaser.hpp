#pragma once

// Device streams the engine no longer uses, released on a thread of their
// own, "voice-release": stopping a device waits for its device thread and
// the layer's watchdog (tens of milliseconds, more on a busy machine),
// which the engine pass must never do. A handful of slots, filled by the
// engine and emptied by the releasing thread; neither side waits for the
// other.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <variant>

#include "zarvi/base/thread.hpp"
#include "zarvi/voice/device_streams.hpp"

namespace zarvi::voice {

using RetiredStream = std::variant<std::monostate, CaptureStreamHandle, PlaybackStreamHandle>;

class StreamReleaser {
public:
    // More than a user's switches can fill while one stream stops.
    static constexpr std::size_t kSlots = 4;

    // Starts the releasing thread.
    StreamReleaser();
    // Releases every stream handed over, then joins the thread.
    ~StreamReleaser();
    StreamReleaser(const StreamReleaser&) = delete;
    StreamReleaser& operator=(const StreamReleaser&) = delete;

    // Never waits. Whether a stream can be handed over now.
    bool has_room() const;
    // Only after has_room() said so, and only ever from one thread.
    void hand_over(RetiredStream stream);

private:
    void run();

    std::array<RetiredStream, kSlots> slots_;
    // Streams handed over and streams released since the start; their
    // difference is the slots in use.
    std::atomic<std::uint64_t> handed_over_{0};
    std::atomic<std::uint64_t> released_{0};
    // Bumped to wake the thread.
    std::atomic<std::uint32_t> wake_{0};
    std::atomic<bool> stopping_{false};
    base::Thread thread_;
};

}  // namespace zarvi::voice
