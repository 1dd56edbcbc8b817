#pragma once

// Instants at the stage boundaries of the audio path, for the latency
// benchmark. Nothing is recorded unless a trace is installed; with one, a
// mark is one atomic increment and a store into memory allocated up front,
// so the device threads and the engine neither allocate nor lock for it.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace zarvi::voice::latency {

enum class Mark : std::uint8_t {
    // Device thread: `a` frames went into the capture ring `stream`.
    CaptureCallback,
    // Engine: `a` samples were taken from the capture ring `stream`.
    CaptureRead,
    // Engine: a pass begins; `stream` is its capture ring.
    PassStart,
    // Engine: the frame of timestamp `a` is whole and goes to processing.
    FrameComplete,
    // Engine: the frame of timestamp `a` goes to the transport as packet `b`.
    FrameSent,
    // Receive thread: packet `b` of timestamp `a` arrived.
    PacketArrived,
    // Engine: packet `b` was taken out of a jitter buffer to be played.
    PacketPlayed,
    // Engine: a mixed frame of `b` speakers put `a` samples into the playback
    // ring `stream`.
    FrameQueued,
    // Device thread: `a` samples came out of the playback ring `stream`.
    PlaybackCallback,
    // Engine: the pass that began with the last PassStart ended.
    PassEnd,
};

struct Event {
    Mark mark{};
    const void* stream = nullptr;
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::chrono::steady_clock::time_point at;
};

// A fixed number of events, appended by any thread; read once the marking
// threads have ended. Events beyond the capacity are not kept.
class Trace {
public:
    explicit Trace(std::size_t capacity);
    void record(const Event& event);
    std::span<const Event> events() const;

private:
    std::unique_ptr<Event[]> events_;
    std::size_t capacity_;
    std::atomic<std::size_t> next_{0};
};

// The trace that marks go to, or none (the default).
void install(Trace* trace);

namespace detail {
extern std::atomic<Trace*> installed;
}

inline void mark(Mark mark, const void* stream, std::uint64_t a, std::uint64_t b,
                 std::chrono::steady_clock::time_point at) {
    if (Trace* trace = detail::installed.load(std::memory_order_acquire))
        trace->record({.mark = mark, .stream = stream, .a = a, .b = b, .at = at});
}

inline void mark(Mark mark, const void* stream, std::uint64_t a, std::uint64_t b = 0) {
    if (Trace* trace = detail::installed.load(std::memory_order_acquire))
        trace->record({.mark = mark, .stream = stream, .a = a, .b = b, .at = std::chrono::steady_clock::now()});
}

}  // namespace zarvi::voice::latency
