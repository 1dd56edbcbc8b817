#include "lib/frame.hpp"

namespace zarvi::control {

std::string frame_text(std::optional<std::string_view> join_ref, std::string_view ref, std::string_view topic,
                       std::string_view event, const nlohmann::json& payload) {
    // `json` keeps object keys in a std::map, so they come out in byte order.
    nlohmann::json frame = nlohmann::json::array();
    frame.push_back(join_ref ? nlohmann::json(*join_ref) : nlohmann::json(nullptr));
    frame.push_back(ref);
    frame.push_back(topic);
    frame.push_back(event);
    frame.push_back(payload);
    return frame.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace zarvi::control
