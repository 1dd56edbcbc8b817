#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "zarvi/base/error.hpp"

namespace zarvi::base {

inline constexpr std::size_t kDefaultThreadStack = 2 * 1024 * 1024;

// A named thread of the system's own work. A thread that cannot be joined
// is fatal; one that cannot be started is too, unless the caller asked to
// handle that (try_spawn_thread).
class Thread {
public:
    Thread() = default;
    Thread(Thread&& other) noexcept;
    Thread& operator=(Thread&& other) noexcept;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    // A thread still joinable here is a broken invariant.
    ~Thread();

    bool joinable() const { return joinable_; }
    void join();
    void detach();

private:
    friend Result<Thread> try_spawn_thread(std::string_view, std::function<void()>, std::size_t);
    pthread_t handle_{};
    bool joinable_ = false;
};

// Starts `body` on a new thread called `name` (at most 15 characters) with
// the given stack, reserved and not committed.
Thread spawn_thread(std::string_view name, std::function<void()> body, std::size_t stack_size = kDefaultThreadStack);

// The same for the few threads whose failure to start the caller handles:
// the error is the operating system's description of why it could not.
Result<Thread> try_spawn_thread(std::string_view name, std::function<void()> body,
                                std::size_t stack_size = kDefaultThreadStack);

// The name of the calling thread, "<unnamed>" when it has none.
std::string current_thread_name();

}  // namespace zarvi::base
