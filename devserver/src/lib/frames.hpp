#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace zarvi::devserver {

// One Phoenix Channels v2 frame: [join_ref, ref, topic, event, payload].
struct Frame {
    nlohmann::json join_ref;
    nlohmann::json ref;
    std::string topic;
    std::string event;
    nlohmann::json payload;
};

// Nothing for anything but a five-element array with a string topic and event.
std::optional<Frame> parse_frame(std::string_view text);

// Compact JSON, object keys in ascending byte order.
std::string encode_frame(const nlohmann::json& join_ref, const nlohmann::json& ref, std::string_view topic,
                         std::string_view event, const nlohmann::json& payload);

// The "phx_reply" to a request, carrying its join_ref and ref.
std::string encode_reply(const Frame& request, bool ok, const nlohmann::json& response);

}  // namespace zarvi::devserver
