#pragma once

// An echo path of our own with a delay that does not drift: what the
// speaker's monitor records is written into the microphone's feed a fixed
// number of samples later, both streams clocked by the same sound server.
// Unlike the server's loop-back, nothing adapts its rate, so the path holds
// still unless the rig itself is late; its thread asks for real-time
// priority before it connects, so that the sound library's own thread,
// started from it, runs at that priority too and a busy machine does not
// make the rig late.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "zarvi/base/error.hpp"

namespace zarvi::bench {

class FixedDelay {
public:
    // The path from `source` to `sink`, about `delay_ms` long including the
    // two streams' own buffering.
    static base::Result<std::unique_ptr<FixedDelay>> start(const std::string& source, const std::string& sink,
                                                           unsigned delay_ms);
    FixedDelay(const FixedDelay&) = delete;
    FixedDelay& operator=(const FixedDelay&) = delete;
    ~FixedDelay();

    // Makes the path this much longer, at once.
    void lengthen(unsigned ms);
    // Whether the rig's thread kept up (no read or write failed).
    bool kept_up() const { return !failed_.load(); }

private:
    struct Streams;
    FixedDelay() = default;
    void run(Streams& streams, std::uint32_t delay_samples);

    std::atomic<bool> stop_{false};
    std::atomic<bool> failed_{false};
    std::atomic<std::uint32_t> extra_samples_{0};
    std::thread thread_;
};

}  // namespace zarvi::bench
