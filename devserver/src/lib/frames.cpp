/*
 * Parses and builds Phoenix v2 frames with nlohmann::json. `parse_frame` never throws and keeps
 * join_ref, ref and payload as whatever JSON they are. `encode_reply` wraps a status and response
 * in a "phx_reply" that reuses the request's refs and topic.
 */
#include "frames.hpp"

namespace zarvi::devserver {

using nlohmann::json;

std::optional<Frame> parse_frame(std::string_view text) {
    // With exceptions off, bad JSON yields a discarded value instead of throwing.
    json value = json::parse(text, nullptr, false);
    if (value.is_discarded() || !value.is_array() || value.size() != 5) return std::nullopt;
    if (!value[2].is_string() || !value[3].is_string()) return std::nullopt;
    return Frame{.join_ref = std::move(value[0]),
                 .ref = std::move(value[1]),
                 .topic = value[2].get<std::string>(),
                 .event = value[3].get<std::string>(),
                 .payload = std::move(value[4])};
}

std::string encode_frame(const json& join_ref, const json& ref, std::string_view topic, std::string_view event,
                         const json& payload) {
    const json frame = json::array({join_ref, ref, topic, event, payload});
    // Invalid UTF-8 in strings is replaced with U+FFFD instead of making dump throw.
    return frame.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string encode_reply(const Frame& request, bool ok, const json& response) {
    return encode_frame(request.join_ref, request.ref, request.topic, "phx_reply",
                        json{{"status", ok ? "ok" : "error"}, {"response", response}});
}

}  // namespace zarvi::devserver
