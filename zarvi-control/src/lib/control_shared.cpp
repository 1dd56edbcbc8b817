/*
 * Implements the operations on a connection's shared state that the client, the topic handles and
 * the I/O thread call: drawing refs, keeping the first close reason, handing out a request's
 * waiter, registering topic queues, telling stale joins apart, and tearing everything down.
 */
#include "lib/control_shared.hpp"

#include <algorithm>
#include <ranges>
#include <utility>

namespace zarvi::control {

// fetch_add is atomic, so concurrent callers get distinct refs; the first drawn is "1".
std::string ControlShared::draw_ref() { return std::to_string(next_ref.fetch_add(1)); }

void ControlShared::record_close_reason(std::string reason) {
    {
        std::lock_guard lock(close_reason_mutex);
        // Later reasons are dropped, but every call still fails all waiters.
        if (!close_reason) close_reason = std::move(reason);
    }
    fail_all_waiters();
}

std::optional<base::ReplySender<ControlReply>> ControlShared::take_pending_reply(const std::string& ref) {
    std::lock_guard lock(pending_mutex);
    auto entry = pending.find(ref);
    if (entry == pending.end()) return std::nullopt;
    auto waiter = std::move(entry->second);
    pending.erase(entry);
    return waiter;
}

void ControlShared::register_topic(const std::string& topic, const std::string& join_ref,
                                   base::Sender<ChannelEvent> events) {
    std::lock_guard lock(topics_mutex);
    // Replacing the map entry drops the earlier join's sender.
    topics.insert_or_assign(topic, std::move(events));
    auto& joins = joins_by_topic[topic];
    joins.push_back(join_ref);
    // With a limit of 16, the 17th join of a name pushes out the oldest.
    if (joins.size() > kRememberedJoins) joins.pop_front();
}

bool ControlShared::names_earlier_join(const std::string& topic, const nlohmann::json& join_ref) const {
    if (!join_ref.is_string()) return false;
    const auto joins = joins_by_topic.find(topic);
    if (joins == joins_by_topic.end()) return false;
    // The current join is the latest one.
    const auto earlier = joins->second | std::views::take(joins->second.size() - 1);
    return std::ranges::find(earlier, join_ref.get_ref<const std::string&>()) != earlier.end();
}

void ControlShared::fail_all_waiters() {
    connected = false;
    // The queues and waiters are released outside the locks.
    std::map<std::string, base::Sender<ChannelEvent>> gone_topics;
    {
        std::lock_guard lock(topics_mutex);
        gone_topics.swap(topics);
    }
    // Clearing outside the lock drops every topic's sender.
    gone_topics.clear();
    std::map<std::string, base::ReplySender<ControlReply>> gone_waiters;
    {
        std::lock_guard lock(pending_mutex);
        // The waiters are released when the function returns, after the lock is let go.
        gone_waiters.swap(pending);
    }
}

}  // namespace zarvi::control
