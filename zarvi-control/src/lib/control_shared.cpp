#include "lib/control_shared.hpp"

#include <utility>

namespace zarvi::control {

std::string ControlShared::draw_ref() { return std::to_string(next_ref.fetch_add(1)); }

void ControlShared::record_close_reason(std::string reason) {
    {
        std::lock_guard lock(close_reason_mutex);
        if (!close_reason) close_reason = std::move(reason);
    }
    fail_all_waiters();
}

bool join_ref_matches(const nlohmann::json& join_ref, const std::string& current) {
    return join_ref.is_null() || (join_ref.is_string() && join_ref.get_ref<const std::string&>() == current);
}

std::optional<base::ReplySender<ControlReply>> ControlShared::take_pending_reply(const std::string& ref,
                                                                                 const nlohmann::json& join_ref) {
    std::lock_guard lock(pending_mutex);
    auto entry = pending.find(ref);
    if (entry == pending.end() || !join_ref_matches(join_ref, entry->second.join_ref)) return std::nullopt;
    auto waiter = std::move(entry->second.reply);
    pending.erase(entry);
    return waiter;
}

void ControlShared::fail_all_waiters() {
    connected = false;
    // The queues and waiters are released outside the locks.
    std::map<std::string, TopicRegistration> gone_topics;
    {
        std::lock_guard lock(topics_mutex);
        gone_topics.swap(topics);
    }
    gone_topics.clear();
    std::map<std::string, PendingRequest> gone_waiters;
    {
        std::lock_guard lock(pending_mutex);
        gone_waiters.swap(pending);
    }
}

}  // namespace zarvi::control
