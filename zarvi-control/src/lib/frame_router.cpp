#include "lib/frame_router.hpp"

#include <utility>

#include "lib/json_nesting.hpp"

namespace zarvi::control {
namespace {

using nlohmann::json;

// The parsed frame, or a discarded value for a text that is not JSON or
// nests too deeply. The depth is checked first, in one pass, so that the
// parser itself runs without a callback (which rescans the open container
// after every value and made large frames cost quadratic time).
json parse_frame(std::string_view text) {
    if (json_nests_deeper_than(text, kMaxFrameDepth)) return json(json::value_t::discarded);
    return json::parse(text, nullptr, false);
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
        auto waiter = shared.take_pending_reply(frame[1].get_ref<const std::string&>(), frame[0]);
        // A waiter that has gone meanwhile is no fault.
        if (waiter) std::move(*waiter).send(reply_from_payload(frame[4]));
        return;
    }
    std::lock_guard lock(shared.topics_mutex);
    const auto topic = shared.topics.find(frame[2].get_ref<const std::string&>());
    if (topic == shared.topics.end() || !join_ref_matches(frame[0], topic->second.join_ref)) return;
    topic->second.events.send(ChannelEvent{.event = event, .payload = std::move(frame[4])});
}

}  // namespace zarvi::control
