// The room list comes with the server's join reply. No reply may fault; the
// list keeps, in reply order, exactly the elements of "rooms" that are
// objects with an unsigned integer "id" and a string "name", each with the
// id and name it gave, in voice only when it says "voice_enabled": true.
#include <cstdlib>
#include <string_view>

#include "zarvi/app/rooms.hpp"

namespace {

using zarvi::shell::Json;

bool usable(const Json& element) {
    return element.is_object() && element.contains("id") && element["id"].is_number_unsigned() &&
           element.contains("name") && element["name"].is_string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto reply = Json::parse(input, nullptr, false);
    const auto rooms = zarvi::app::read_room_list(reply);
    if (!reply.is_object() || !reply.contains("rooms") || !reply["rooms"].is_array()) {
        if (!rooms.empty()) std::abort();
        return 0;
    }
    std::size_t next = 0;
    for (const auto& element : reply["rooms"]) {
        if (!usable(element)) continue;
        if (next == rooms.size()) std::abort();
        const auto& room = rooms[next++];
        if (room.id != element["id"].get<std::uint64_t>() || room.name != element["name"].get<std::string>())
            std::abort();
        const bool voice = element.contains("voice_enabled") && element["voice_enabled"] == true;
        if (room.voice_enabled != voice) std::abort();
    }
    if (next != rooms.size()) std::abort();
    return 0;
}
