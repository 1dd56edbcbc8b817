/*
 * Tests SilenceRule. At each look it is given the running count of audio callbacks, and it reports
 * when that count has stopped growing long enough to mean the device is lost. A table of scripted
 * counts covers late starts, brief stalls, one late look after a long gap, and devices whose
 * callbacks stop. Each case lists the looks at which loss must be reported. A silence is expected
 * to be reported once, not at every look while it lasts.
 */
#include "devices/miniaudio/stream_watchdog.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

namespace zarvi::voice::devices {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// Callbacks every 10 ms from `first` on, with a pause of `pause` at `at`;
// `stop` ends them.
std::function<std::uint64_t(milliseconds)> callbacks(milliseconds first, milliseconds at = 0ms,
                                                     milliseconds pause = 0ms, milliseconds stop = 1h) {
    // Maps a look time to a callback count. For example, with first = 5 ms and no pause, a look at
    // 100 ms sees 95 / 10 + 1 = 10 callbacks.
    return [=](milliseconds t) -> std::uint64_t {
        // Past stop the count freezes, as when a device disappears.
        t = std::min(t, stop);
        if (t < first) return 0;
        // Inside the pause the clock stands at its start, and afterwards it runs pause behind, so
        // the count stays flat for the pause and then grows again.
        if (t > at && pause > 0ms) t = t < at + pause ? at : t - pause;
        return std::uint64_t((t - first) / 10ms) + 1;
    };
}

std::vector<milliseconds> every_100ms_until(milliseconds end) {
    std::vector<milliseconds> looks;
    for (auto t = 100ms; t <= end; t += 100ms) looks.push_back(t);
    return looks;
}

struct WatchCase {
    const char* what;
    std::function<std::uint64_t(milliseconds)> callbacks;
    std::vector<milliseconds> looks;
    std::vector<milliseconds> lost_at;  // the looks that report the stream lost
};

TEST(SilenceRule, TellsASlowStartOrAStallFromALostDevice) {
    const std::vector<WatchCase> cases = {
        {"a stream that starts on time", callbacks(5ms), every_100ms_until(3000ms), {}},
        {"a stream that starts late", callbacks(1900ms), every_100ms_until(4000ms), {}},
        {"a stream that never starts", callbacks(1h), every_100ms_until(4000ms), {2000ms}},
        {"a stream that stalls briefly", callbacks(5ms, 1000ms, 450ms), every_100ms_until(3000ms), {}},
        {"a starved machine: one late look over a long pause",
         callbacks(5ms, 200ms, 700ms),
         {100ms, 200ms, 900ms, 1000ms, 1100ms},
         {}},
        {"a device removed: its callbacks stop", callbacks(5ms, 0ms, 0ms, 1000ms), every_100ms_until(3000ms), {1500ms}},
        {"lost again after coming back",
         callbacks(5ms, 1000ms, 1000ms, 2500ms),
         every_100ms_until(4000ms),
         {1500ms, 3000ms}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case starts from the clock's zero, so each look is its offset from it.
        const SilenceRule::Clock::time_point start{};
        SilenceRule rule(start);
        std::vector<milliseconds> lost;
        for (const auto look : c.looks) {
            if (rule.went_silent(start + look, c.callbacks(look))) lost.push_back(look);
        }
        EXPECT_EQ(lost, c.lost_at);
    }
}

}  // namespace
}  // namespace zarvi::voice::devices
