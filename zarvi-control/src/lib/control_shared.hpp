#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "zarvi/base/channel.hpp"
#include "zarvi/control/control_client.hpp"

namespace zarvi::control {

// A request waiting for its reply. Only a reply carrying the request's
// join_ref (or none) is its answer.
struct PendingRequest {
    std::string join_ref;
    base::ReplySender<ControlReply> reply;
};

// A topic's registration by the join that made it. Only events carrying
// that join's join_ref (or none, as broadcasts do) are its events: those of
// an earlier join of the same name are stale.
struct TopicRegistration {
    std::string join_ref;
    base::Sender<ChannelEvent> events;
};

// Whether a frame's join_ref (position 0) names the join `current`: the
// same text, or null, which servers send in broadcasts.
bool join_ref_matches(const nlohmann::json& join_ref, const std::string& current);

struct ControlShared {
    explicit ControlShared(base::Sender<std::string> outgoing_queue) : outgoing(std::move(outgoing_queue)) {}

    // Complete frames for the I/O thread to write, in order.
    base::Sender<std::string> outgoing;
    // Every ref and join_ref of the connection comes from this one counter.
    std::atomic<std::uint64_t> next_ref{1};

    // Requests waiting for their "phx_reply", by ref.
    std::mutex pending_mutex;
    std::map<std::string, PendingRequest> pending;

    // Each joined topic's event queue, by topic name.
    std::mutex topics_mutex;
    std::map<std::string, TopicRegistration> topics;

    // The first reason the connection ended for; none after a shutdown.
    mutable std::mutex close_reason_mutex;
    std::optional<std::string> close_reason;

    std::atomic<bool> connected{true};
    std::atomic<bool> shutdown{false};

    // The next ref as decimal text.
    std::string draw_ref();

    // Keeps the first reason only, then wakes every waiter.
    void record_close_reason(std::string reason);

    // Removes and returns the waiter of a ref, if there is one and the
    // reply's join_ref is the request's (a null one is taken as anyone's).
    std::optional<base::ReplySender<ControlReply>> take_pending_reply(const std::string& ref,
                                                                      const nlohmann::json& join_ref);

    // Marks the connection down, closes every topic queue and wakes every
    // request. `connected` is cleared first, so a push that comes after it
    // fails at once instead of waiting for a reply that cannot come.
    void fail_all_waiters();
};

}  // namespace zarvi::control
