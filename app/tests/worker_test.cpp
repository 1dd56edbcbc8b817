#include <gtest/gtest.h>

#include "client/session_worker.hpp"

namespace zarvi::app {
namespace {

using namespace std::chrono_literals;

TEST(ReconnectDelay, FollowsTheBackoffTableScaledByTheJitter) {
    struct Case {
        std::uint32_t failures;
        std::chrono::milliseconds base;
    } cases[] = {{0, 0ms}, {1, 500ms}, {2, 1000ms}, {3, 2000ms}, {4, 4000ms}, {5, 5000ms}, {6, 5000ms}, {1000, 5000ms}};
    for (const auto& c : cases) {
        EXPECT_EQ(reconnect_delay(c.failures, 0.0), c.base * 3 / 4) << c.failures;
        EXPECT_EQ(reconnect_delay(c.failures, 0.5), std::chrono::nanoseconds(c.base)) << c.failures;
        EXPECT_LT(reconnect_delay(c.failures, 0.999999), c.base * 5 / 4 + 1ns) << c.failures;
        EXPECT_EQ(reconnect_delay(c.failures, 7.0), c.base * 5 / 4) << c.failures;  // clamped
    }
}

}  // namespace
}  // namespace zarvi::app
