#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace zarvi::shell {

// A pool that runs every task at once: an idle thread takes it, or a new
// one is started. Threads that stay idle for a while end. Tasks that wait
// (for a session worker, say) never hold up others.
class TaskPool {
public:
    explicit TaskPool(std::string thread_name);
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    void spawn(std::function<void()> task);

    // Threads waiting for a task; tests use it to set up an idle pool.
    std::size_t idle_threads() const;

private:
    void work();

    std::string thread_name_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable drained_;
    std::deque<std::function<void()>> queue_;
    std::size_t idle_ = 0;
    std::size_t running_ = 0;
    bool stopping_ = false;
};

}  // namespace zarvi::shell
