#include "zarvi/shell/task_pool.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <latch>
#include <thread>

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

// A mute must not wait behind a connect to an unreachable host: the second
// of two spawns onto one idle thread gets a thread of its own.
TEST(TaskPool, TwoSpawnsOntoOneIdleThreadBothRunAtOnce) {
    using namespace std::chrono_literals;
    std::promise<void> release_first;
    std::promise<void> second_done;
    TaskPool pool("test-pool");  // after the promises: its end waits for the tasks
    std::promise<void> warmed_up;
    pool.spawn([&] { warmed_up.set_value(); });
    warmed_up.get_future().get();
    while (pool.idle_threads() != 1) std::this_thread::sleep_for(1ms);

    pool.spawn([released = release_first.get_future().share()] { released.wait(); });
    pool.spawn([&] { second_done.set_value(); });
    const bool finished = second_done.get_future().wait_for(30s) == std::future_status::ready;
    release_first.set_value();
    EXPECT_TRUE(finished) << "the second task waited for the first";
}

}  // namespace
}  // namespace zarvi::shell
