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
    if (idle_ > 0) {
        ready_.notify_one();
        return;
    }
    ++running_;
    base::spawn_thread(thread_name_, [this] { work(); }).detach();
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
