#include "lib/frame_router.hpp"

#include <utility>

namespace zarvi::control {
namespace {

using nlohmann::json;

// The parsed frame, or a discarded value for a text that is not JSON or
// nests too deeply.
json parse_frame(std::string_view text) {
    bool too_deep = false;
    json::parser_callback_t limit_depth = [&too_deep](int depth, json::parse_event_t, json&) {
        if (depth > kMaxFrameDepth) too_deep = true;
        return !too_deep;
    };
    json value = json::parse(text, limit_depth, false);
    if (too_deep) return json(json::value_t::discarded);
    return value;
}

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
    json frame = parse_frame(text);
    if (!frame.is_array() || frame.size() != 5 || !frame[2].is_string() || !frame[3].is_string()) return;
    const auto& event = frame[3].get_ref<const std::string&>();
    if (event == "phx_reply") {
        if (!frame[1].is_string()) return;
        auto waiter = shared.take_pending_reply(frame[1].get_ref<const std::string&>());
        // A waiter that has gone meanwhile is no fault.
        if (waiter) std::move(*waiter).send(reply_from_payload(frame[4]));
        return;
    }
    std::lock_guard lock(shared.topics_mutex);
    const auto topic = shared.topics.find(frame[2].get_ref<const std::string&>());
    if (topic == shared.topics.end()) return;
    topic->second.send(ChannelEvent{.event = event, .payload = std::move(frame[4])});
}

}  // namespace zarvi::control
