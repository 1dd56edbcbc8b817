#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

namespace zarvi::base {

enum class RecvError {
    Empty,     // nothing queued yet, senders remain
    TimedOut,  // the deadline passed with nothing queued
    Closed,    // nothing queued and every sender is gone
};

namespace detail {

template <class T>
struct ChannelState {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> queue;
    std::size_t senders = 1;
    bool receiver_alive = true;
};

}  // namespace detail

template <class T>
class Receiver;

// The sending end of an unbounded channel. Copies are further senders; the
// channel closes for the receiver when the last one is gone.
template <class T>
class Sender {
public:
    // A sender of no channel: every send fails, as if the receiver were gone.
    Sender() = default;
    Sender(const Sender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { release(); }

    // Queues the value; false (and the value dropped) when the receiver is gone.
    bool send(T value) const {
        if (!state_) return false;
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive) return false;
            state_->queue.push_back(std::move(value));
        }
        state_->ready.notify_one();
        return true;
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel();
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    void release() {
        if (!state_) return;
        bool last;
        {
            std::lock_guard lock(state_->mutex);
            last = --state_->senders == 0;
        }
        if (last) state_->ready.notify_all();
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

// The one receiving end of an unbounded channel.
template <class T>
class Receiver {
public:
    Receiver(Receiver&&) noexcept = default;
    // The receiver replaced here is released like a dropped one, so its
    // senders see the channel gone.
    Receiver& operator=(Receiver&& other) noexcept {
        Receiver replaced(std::move(other));
        std::swap(state_, replaced.state_);
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
        state_->queue.clear();
    }

    // Takes the oldest value without waiting.
    std::expected<T, RecvError> try_recv() {
        std::lock_guard lock(state_->mutex);
        return take(RecvError::Empty);
    }

    // Waits for a value until the deadline.
    template <class Clock, class Duration>
    std::expected<T, RecvError> recv_until(std::chrono::time_point<Clock, Duration> deadline) {
        std::unique_lock lock(state_->mutex);
        state_->ready.wait_until(lock, deadline, [&] { return !state_->queue.empty() || state_->senders == 0; });
        return take(RecvError::TimedOut);
    }

    // Waits for a value as long as a sender remains.
    std::expected<T, RecvError> recv() {
        std::unique_lock lock(state_->mutex);
        state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
        return take(RecvError::Closed);
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel();
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    std::expected<T, RecvError> take(RecvError when_empty) {
        if (state_->queue.empty()) {
            return std::unexpected(state_->senders == 0 ? RecvError::Closed : when_empty);
        }
        T value = std::move(state_->queue.front());
        state_->queue.pop_front();
        return value;
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto state = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

// The sending end of a one-shot reply: sent once, or dropped unsent, which
// the waiting side sees as closed.
template <class T>
class ReplySender {
public:
    explicit ReplySender(Sender<T> sender) : sender_(std::move(sender)) {}
    ReplySender(ReplySender&&) noexcept = default;
    ReplySender& operator=(ReplySender&&) noexcept = default;

    // False when the waiting side is gone.
    bool send(T value) && {
        auto sender = std::move(sender_);
        return sender.send(std::move(value));
    }

private:
    Sender<T> sender_;
};

template <class T>
using ReplyReceiver = Receiver<T>;

template <class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> make_reply_channel() {
    auto [sender, receiver] = make_channel<T>();
    return {ReplySender<T>(std::move(sender)), std::move(receiver)};
}

}  // namespace zarvi::base
