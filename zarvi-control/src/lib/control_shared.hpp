#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "zarvi/base/channel.hpp"
#include "zarvi/control/control_client.hpp"

namespace zarvi::control {

struct ControlShared {
    explicit ControlShared(base::Sender<std::string> outgoing_queue) : outgoing(std::move(outgoing_queue)) {}

    // Complete frames for the I/O thread to write, in order.
    base::Sender<std::string> outgoing;
    // Every ref and join_ref of the connection comes from this one counter.
    std::atomic<std::uint64_t> next_ref{1};

    // Requests waiting for their "phx_reply", by ref.
    std::mutex pending_mutex;
    std::map<std::string, base::ReplySender<ControlReply>> pending;

    // Each joined topic's event queue, by topic name.
    std::mutex topics_mutex;
    std::map<std::string, base::Sender<ChannelEvent>> topics;

    // The first reason the connection ended for; none after a shutdown.
    mutable std::mutex close_reason_mutex;
    std::optional<std::string> close_reason;

    std::atomic<bool> connected{true};
    std::atomic<bool> shutdown{false};

    // The next ref as decimal text.
    std::string draw_ref();

    // Keeps the first reason only, then wakes every waiter.
    void record_close_reason(std::string reason);

    // Removes and returns the waiter of a ref, if there is one.
    std::optional<base::ReplySender<ControlReply>> take_pending_reply(const std::string& ref);

    // Marks the connection down, closes every topic queue and wakes every
    // request. `connected` is cleared first, so a push that comes after it
    // fails at once instead of waiting for a reply that cannot come.
    void fail_all_waiters();
};

}  // namespace zarvi::control
