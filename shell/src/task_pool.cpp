#include "zarvi/shell/task_pool.hpp"

#include <chrono>

#include "zarvi/base/thread.hpp"

namespace zarvi::shell {
namespace {
constexpr auto kIdleThreadLifetime = std::chrono::seconds(10);
}

TaskPool::TaskPool(std::string thread_name) : thread_name_(std::move(thread_name)) {}

TaskPool::~TaskPool() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    ready_.notify_all();
    drained_.wait(lock, [&] { return running_ == 0; });
}

void TaskPool::spawn(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
    // An idle thread counts as idle until it runs, so each queued task needs
    // an idle thread of its own; two spawns never count on the same one.
    if (queue_.size() <= idle_) {
        ready_.notify_one();
        return;
    }
    ++running_;
    base::spawn_thread(thread_name_, [this] { work(); }).detach();
}

std::size_t TaskPool::idle_threads() const {
    std::lock_guard lock(mutex_);
    return idle_;
}

void TaskPool::work() {
    std::unique_lock lock(mutex_);
    while (true) {
        if (!queue_.empty()) {
            auto task = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            task();
            task = nullptr;
            lock.lock();
            continue;
        }
        if (stopping_) break;
        ++idle_;
        const bool woken = ready_.wait_for(lock, kIdleThreadLifetime, [&] { return !queue_.empty() || stopping_; });
        --idle_;
        if (!woken) break;
    }
    if (--running_ == 0) drained_.notify_all();
}

}  // namespace zarvi::shell
