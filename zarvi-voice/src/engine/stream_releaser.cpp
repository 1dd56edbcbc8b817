/*
 * Retired streams pass through a ring of slots to one thread that destroys them: the engine fills
 * a slot and publishes the count, and the thread empties slots in order and publishes how many it
 * freed.
 */
#include "engine/stream_releaser.hpp"

#include <utility>

#include "zarvi/base/fatal.hpp"

namespace zarvi::voice {
namespace {

constexpr char kReleaseThreadName[] = "voice-release";

}  // namespace

StreamReleaser::StreamReleaser() : thread_(base::spawn_thread(kReleaseThreadName, [this] { run(); })) {}

StreamReleaser::~StreamReleaser() {
    stopping_.store(true, std::memory_order_release);
    wake_.fetch_add(1, std::memory_order_release);
    wake_.notify_one();
    thread_.join();
}

bool StreamReleaser::has_room() const {
    return handed_over_.load(std::memory_order_relaxed) - released_.load(std::memory_order_acquire) < kSlots;
}

void StreamReleaser::hand_over(RetiredStream stream) {
    if (!has_room()) base::fatal("a stream was handed to a full releaser");
    const std::uint64_t next = handed_over_.load(std::memory_order_relaxed);
    slots_[next % kSlots] = std::move(stream);
    // Published only after the slot is written, so the thread never reads a half-filled slot.
    handed_over_.store(next + 1, std::memory_order_release);
    wake_.fetch_add(1, std::memory_order_release);
    wake_.notify_one();
}

void StreamReleaser::run() {
    std::uint64_t released = 0;
    while (true) {
        // Read before the counts: a hand-over after this check changes wake_, so the wait returns
        // at once.
        const std::uint32_t seen = wake_.load(std::memory_order_acquire);
        while (released < handed_over_.load(std::memory_order_acquire)) {
            // The stream stops here, and its device thread ends.
            slots_[released % kSlots].emplace<std::monostate>();
            released_.store(++released, std::memory_order_release);
        }
        // Leaves only with every slot emptied, so the destructor's join releases each stream
        // handed over.
        if (stopping_.load(std::memory_order_acquire) && released == handed_over_.load(std::memory_order_acquire)) {
            return;
        }
        wake_.wait(seen, std::memory_order_acquire);
    }
}

}  // namespace zarvi::voice
