#include "zarvi/shell/task_pool.hpp"

#include <gtest/gtest.h>

#include <future>
#include <latch>

namespace zarvi::shell {
namespace {

TEST(TaskPool, TasksThatWaitForEachOtherAllRun) {
    TaskPool pool("test-pool");
    constexpr int kTasks = 8;
    std::latch all_started(kTasks);
    std::latch all_done(kTasks);
    for (int i = 0; i < kTasks; ++i) {
        pool.spawn([&] {
            all_started.arrive_and_wait();  // needs every task running at once
            all_done.count_down();
        });
    }
    all_done.wait();
}

TEST(TaskPool, ReusesIdleThreadsAndEndsCleanly) {
    TaskPool pool("test-pool");
    for (int round = 0; round < 50; ++round) {
        std::promise<int> done;
        auto result = done.get_future();
        pool.spawn([&, round] { done.set_value(round); });
        EXPECT_EQ(result.get(), round);
    }
}

}  // namespace
}  // namespace zarvi::shell
