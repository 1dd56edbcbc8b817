#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "zarvi/base/channel.hpp"
#include "zarvi/control/control_client.hpp"

namespace zarvi::control {

// How many joins of one topic name are remembered, so that events still
// carrying the join_ref of one of them are known as stale; a connection
// rejoins a topic about once a second at most, and events of a join that
// many rejoins ago no longer come.
inline constexpr std::size_t kRememberedJoins = 16;

struct ControlShared {
    explicit ControlShared(base::Sender<std::string> outgoing_queue) : outgoing(std::move(outgoing_queue)) {}

    // Complete frames for the I/O thread to write, in order.
    base::Sender<std::string> outgoing;
    // Every ref and join_ref of the connection comes from this one counter.
    std::atomic<std::uint64_t> next_ref{1};

    // Requests waiting for their "phx_reply", by ref.
    std::mutex pending_mutex;
    std::map<std::string, base::ReplySender<ControlReply>> pending;

    // Each joined topic's event queue, by topic name, and the join_refs of
    // the latest joins of each name, the current one last (both under the
    // one lock).
    std::mutex topics_mutex;
    std::map<std::string, base::Sender<ChannelEvent>> topics;
    std::map<std::string, std::deque<std::string>> joins_by_topic;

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

    // Enters the topic's queue for the join `join_ref`, replacing (and so
    // closing) that of an earlier join of the name. Takes the topics lock.
    void register_topic(const std::string& topic, const std::string& join_ref, base::Sender<ChannelEvent> events);

    // Whether an event's join_ref (a frame's position 0) names an earlier
    // join of the topic than its current one: such an event is stale. Only
    // a string is looked at; servers send null, numbers or nothing of ours
    // in broadcasts. Called with the topics lock held.
    bool names_earlier_join(const std::string& topic, const nlohmann::json& join_ref) const;

    // Marks the connection down, closes every topic queue and wakes every
    // request. `connected` is cleared first, so a push that comes after it
    // fails at once instead of waiting for a reply that cannot come.
    void fail_all_waiters();
};

}  // namespace zarvi::control
