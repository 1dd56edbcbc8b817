/*
 * Tests spawn_thread: the name and stack size a thread sees from inside, that a detached thread
 * still runs, and the fatal paths for a broken invariant and an overlong name.
 */
#include "zarvi/base/thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>

#include "zarvi/base/fatal.hpp"

namespace zarvi::base {
namespace {

// Reads the calling thread's actual stack size through the glibc pthread_getattr_np extension.
std::size_t current_stack_size() {
    pthread_attr_t attributes;
    pthread_getattr_np(pthread_self(), &attributes);
    std::size_t size = 0;
    pthread_attr_getstacksize(&attributes, &size);
    pthread_attr_destroy(&attributes);
    return size;
}

TEST(Thread, RunsNamedWithTheRequestedStack) {
    struct Case {
        std::size_t requested;
    } cases[] = {{kDefaultThreadStack}, {8 * 1024 * 1024}};
    for (const auto& c : cases) {
        std::string seen_name;
        std::size_t seen_stack = 0;
        Thread thread = spawn_thread(
            "zarvi-client",
            [&] {
                seen_name = current_thread_name();
                seen_stack = current_stack_size();
            },
            c.requested);
        thread.join();
        EXPECT_EQ(seen_name, "zarvi-client");
        // The size seen inside must equal the request exactly, for the default and for 8 MiB
        // alike.
        EXPECT_EQ(seen_stack, c.requested);
    }
}

TEST(Thread, DetachedThreadRunsToTheEnd) {
    std::atomic<bool> done = false;
    spawn_thread("voice-udp-rx", [&] { done = true; }).detach();
    while (!done) sched_yield();
    SUCCEED();
}

TEST(ThreadDeathTest, FatalReportsThreadLocationAndMessage) {
    // The expected text is a regular expression matching the thread's name, the file and line of
    // the fatal call, and the message.
    EXPECT_DEATH({ spawn_thread("control-ws", [] { fatal("broken invariant"); }).join(); },
                 "thread 'control-ws' failed at .*thread_test.cpp:[0-9]+: broken invariant");
}

TEST(ThreadDeathTest, OverlongNameIsFatal) {
    // Linux thread names hold at most 15 bytes plus the terminator, so a longer name is fatal
    // rather than quietly cut short.
    EXPECT_DEATH(spawn_thread("a-name-of-sixteen", [] {}).join(), "longer than 15 characters");
}

}  // namespace
}  // namespace zarvi::base
