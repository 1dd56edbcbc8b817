/*
 * Each table case feeds its counters to a fresh ReplayWindow in order and checks every accept
 * result, naming the case and step on failure. The second test takes a copy after two accepts. It
 * then checks that refusing a repeat and a counter far below leaves highest and bitmap exactly as
 * copied.
 */
#include "zarvi/voice/replay_window.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zarvi::voice {
namespace {

TEST(ReplayWindow, AcceptsEachCounterOnceWithinSixtyFourOfTheHighest) {
    struct Step {
        std::uint64_t counter;
        bool accepted;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"first counter of any value", {{1000, true}}},
        {"repeat of the highest meets bit 0", {{1, true}, {1, false}}},
        {"out of order then a repeat", {{5, true}, {3, true}, {4, true}, {4, false}, {3, false}}},
        {"a jump of 65 clears the history", {{5, true}, {70, true}, {6, false}, {7, true}, {5, false}}},
        {"a jump of exactly 63 keeps the oldest bit", {{0, true}, {63, true}, {0, false}, {1, true}}},
        {"a jump of exactly 64 clears it", {{0, true}, {64, true}, {0, false}, {1, true}, {1, false}}},
        {"63 below the first is accepted, 64 below refused", {{1000, true}, {937, true}, {936, false}}},
        {"counter 0 after a start above 63", {{64, true}, {0, false}, {1, true}}},
        {"the top of the range",
         {{~std::uint64_t(0) - 1, true}, {~std::uint64_t(0), true}, {~std::uint64_t(0) - 1, false}}},
    };
    for (const auto& c : cases) {
        ReplayWindow window;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            EXPECT_EQ(window.accept(c.steps[i].counter), c.steps[i].accepted) << c.name << ", step " << i;
        }
    }
}

TEST(ReplayWindow, ARefusalChangesNothing) {
    ReplayWindow window;
    window.accept(100);
    window.accept(98);
    const ReplayWindow before = window;
    EXPECT_FALSE(window.accept(98));
    EXPECT_FALSE(window.accept(20));
    EXPECT_EQ(window.highest, before.highest);
    EXPECT_EQ(window.bitmap, before.bitmap);
    // After 100 and then 98, bit 0 stands for 100 and bit 2 for 98, two below the highest.
    EXPECT_EQ(window.bitmap, 0b101u);
}

}  // namespace
}  // namespace zarvi::voice
