// The caller's side of the connection: joins, requests, pushes and leaves.
// Callers meet the I/O thread only through the shared queue and maps.
#include <chrono>
#include <utility>

#include "lib/control_shared.hpp"
#include "lib/frame.hpp"

namespace zarvi::control {
namespace {

using nlohmann::json;

// Fixed: how long a request waits for its reply, whatever the connection's timing.
constexpr std::chrono::seconds kRequestTimeout{5};

constexpr std::string_view kConnectionClosed = "the server connection is closed";

std::string refusal_reason(const json& response) {
    if (response.is_object()) {
        const auto reason = response.find("reason");
        if (reason != response.end() && reason->is_string()) return reason->get<std::string>();
    }
    return "refused";
}

}  // namespace

base::Result<void> push_message(ControlShared& shared, const std::string& join_ref, const std::string& ref,
                                const std::string& topic, const std::string& event, json payload) {
    if (!shared.connected) return base::fail(std::string(kConnectionClosed));
    if (!shared.outgoing.send(frame_text(join_ref, ref, topic, event, payload))) {
        return base::fail(std::string(kConnectionClosed));
    }
    return {};
}

base::Result<ControlReply> push_request(ControlShared& shared, const std::string& join_ref, const std::string& topic,
                                        const std::string& event, json payload) {
    const std::string ref = shared.draw_ref();
    auto [waiter, reply] = base::make_reply_channel<ControlReply>();
    {
        // Entered before the frame is queued, so even an immediate reply finds it.
        std::lock_guard lock(shared.pending_mutex);
        shared.pending.emplace(ref, std::move(waiter));
    }
    base::Result<ControlReply> result = [&]() -> base::Result<ControlReply> {
        if (auto queued = push_message(shared, join_ref, ref, topic, event, std::move(payload)); !queued) {
            return std::unexpected(queued.error());
        }
        // Closed as well as timed out: the connection ended while waiting.
        auto answer = reply.recv_until(std::chrono::steady_clock::now() + kRequestTimeout);
        if (!answer) {
            return base::fail("no reply to " + event + " on " + topic + " within " +
                              std::to_string(kRequestTimeout.count()) + "s");
        }
        return std::move(*answer);
    }();
    decltype(shared.pending)::node_type gone;
    {
        std::lock_guard lock(shared.pending_mutex);
        gone = shared.pending.extract(ref);
    }
    return result;
}

base::Result<ChannelHandle> ControlClient::join_topic(std::string topic, json payload) {
    ControlShared& shared = *shared_;
    const std::string join_ref = shared.draw_ref();
    auto [sender, events] = base::make_channel<ChannelEvent>();
    // Registered before the join is sent, so events that follow the server's
    // acceptance right away are kept. An earlier registration of the name is
    // replaced, which closes its queue.
    shared.register_topic(topic, join_ref, std::move(sender));
    auto reply = push_request(shared, join_ref, topic, "phx_join", std::move(payload));
    if (reply && reply->ok) {
        return ChannelHandle(std::move(events), std::move(topic), join_ref, std::move(reply->response), shared_);
    }
    {
        std::lock_guard lock(shared.topics_mutex);
        shared.topics.erase(topic);
    }
    if (!reply) {
        // The server may still accept the join after the client gave up; the
        // leave keeps it from holding a member that nobody is behind. Not
        // waited for; on a closed connection nothing is sent.
        (void)push_message(shared, join_ref, shared.draw_ref(), topic, "phx_leave", json::object());
        return std::unexpected(reply.error());
    }
    return base::fail("could not join " + topic + ": " + refusal_reason(reply->response));
}

ChannelHandle::ChannelHandle(base::Receiver<ChannelEvent> events, std::string topic, std::string join_ref, json reply,
                             std::shared_ptr<ControlShared> shared)
    : events_(std::move(events)),
      topic_(std::move(topic)),
      join_ref_(std::move(join_ref)),
      reply_(std::move(reply)),
      shared_(std::move(shared)) {}

ChannelHandle::ChannelHandle(ChannelHandle&&) noexcept = default;

ChannelHandle& ChannelHandle::operator=(ChannelHandle&& other) noexcept {
    if (this != &other) {
        leave();
        events_ = std::move(other.events_);
        topic_ = std::move(other.topic_);
        join_ref_ = std::move(other.join_ref_);
        reply_ = std::move(other.reply_);
        shared_ = std::move(other.shared_);
    }
    return *this;
}

ChannelHandle::~ChannelHandle() { leave(); }

void ChannelHandle::leave() {
    if (!shared_) return;
    // Not waited for; on a closed connection nothing is sent.
    (void)push_message(*shared_, join_ref_, shared_->draw_ref(), topic_, "phx_leave", json::object());
    std::lock_guard lock(shared_->topics_mutex);
    shared_->topics.erase(topic_);
}

}  // namespace zarvi::control
