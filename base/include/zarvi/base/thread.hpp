#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace zarvi::base {

inline constexpr std::size_t kDefaultThreadStack = 2 * 1024 * 1024;

// A named thread of the system's own work. Creating it cannot fail softly:
// a thread that cannot be started or joined is fatal.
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
    friend Thread spawn_thread(std::string_view, std::function<void()>, std::size_t);
    pthread_t handle_{};
    bool joinable_ = false;
};

// Starts `body` on a new thread called `name` (at most 15 characters) with
// the given stack, reserved and not committed.
Thread spawn_thread(std::string_view name, std::function<void()> body, std::size_t stack_size = kDefaultThreadStack);

// The name of the calling thread, "<unnamed>" when it has none.
std::string current_thread_name();

}  // namespace zarvi::base
