/*
 * Turns one server text into a delivery: it is parsed with a depth bound and must be a
 * five-element array whose topic and event are strings. A "phx_reply" goes to the waiter
 * registered for its ref; any other event, unless it names an earlier join, is moved into its
 * topic's queue while the topics lock is held.
 */
#include "lib/frame_router.hpp"

#include <utility>

#include "lib/json_reader.hpp"

namespace zarvi::control {
namespace {

using nlohmann::json;

// A non-object payload yields ok false and a null response; the response is moved out of the
// frame, not copied.
ControlReply reply_from_payload(json& payload) {
    ControlReply reply;
    if (!payload.is_object()) return reply;
    const auto status = payload.find("status");
    reply.ok = status != payload.end() && status->is_string() && status->get_ref<const std::string&>() == "ok";
    if (const auto response = payload.find("response"); response != payload.end()) {
        reply.response = std::move(*response);
    }
    return reply;
}

}  // namespace

void route_text(ControlShared& shared, std::string_view text) {
    auto parsed = read_json(text, kMaxFrameDepth);
    if (!parsed) return;
    json& frame = *parsed;
    if (!frame.is_array() || frame.size() != 5 || !frame[2].is_string() || !frame[3].is_string()) return;
    const auto& event = frame[3].get_ref<const std::string&>();
    if (event == "phx_reply") {
        if (!frame[1].is_string()) return;
        // Matched by its ref alone: neither its topic nor its join_ref is
        // compared with anything.
        auto waiter = shared.take_pending_reply(frame[1].get_ref<const std::string&>());
        // A waiter that has gone meanwhile is no fault.
        if (waiter) std::move(*waiter).send(reply_from_payload(frame[4]));
        return;
    }
    // The lock spans lookup, staleness check and send, so a rejoin cannot swap the queue in
    // between, and names_earlier_join gets the lock it needs.
    std::lock_guard lock(shared.topics_mutex);
    const auto& topic_name = frame[2].get_ref<const std::string&>();
    const auto topic = shared.topics.find(topic_name);
    if (topic == shared.topics.end() || shared.names_earlier_join(topic_name, frame[0])) return;
    // The payload is moved into the event, so the parsed frame keeps no copy.
    topic->second.send(ChannelEvent{.event = event, .payload = std::move(frame[4])});
}

}  // namespace zarvi::control
