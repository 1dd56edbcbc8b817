/*
 * Reads the server's room list from the "server" join reply, dropping any element without a usable
 * id or name.
 */
#include "zarvi/app/rooms.hpp"

namespace zarvi::app {

std::optional<std::uint64_t> json_room_id(const shell::Json& value) {
    // Only unsigned integers pass: negative numbers, floats and strings give nothing.
    if (!value.is_number_unsigned()) return std::nullopt;
    return value.get<std::uint64_t>();
}

std::optional<Room> room_from_json(const shell::Json& element) {
    if (!element.is_object()) return std::nullopt;
    const auto id = element.find("id");
    if (id == element.end()) return std::nullopt;
    const auto room_id = json_room_id(*id);
    if (!room_id) return std::nullopt;
    const auto name = element.find("name");
    if (name == element.end() || !name->is_string()) return std::nullopt;
    const auto voice = element.find("voice_enabled");
    // An absent or non-boolean flag counts as false instead of rejecting the room.
    const bool voice_enabled = voice != element.end() && voice->is_boolean() && voice->get<bool>();
    return Room{*room_id, name->get<std::string>(), voice_enabled};
}

std::vector<Room> read_room_list(const shell::Json& reply) {
    std::vector<Room> rooms;
    if (!reply.is_object()) return rooms;
    const auto list = reply.find("rooms");
    if (list == reply.end() || !list->is_array()) return rooms;
    for (const auto& element : *list) {
        if (auto room = room_from_json(element)) rooms.push_back(std::move(*room));
    }
    return rooms;
}

}  // namespace zarvi::app
