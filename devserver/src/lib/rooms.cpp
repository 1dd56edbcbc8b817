/*
 * Supplies the room list, either four built-in rooms or rooms read from a JSON file. The file may
 * hold a bare array or an object whose rooms field is that array. Each entry is checked in turn,
 * and the first bad one fails the whole load.
 */
#include "zarvi/devserver/rooms.hpp"

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

namespace zarvi::devserver {

using nlohmann::json;

std::vector<Room> default_rooms() {
    return {
        {.id = 1, .name = "Lobby", .voice_enabled = true},
        {.id = 2, .name = "Gaming", .voice_enabled = true},
        {.id = 3, .name = "Music", .voice_enabled = true},
        {.id = 4, .name = "Announcements", .voice_enabled = false},
    };
}

base::Result<std::vector<Room>> load_rooms(const std::string& path) {
    std::ifstream file(path);
    if (!file) return base::fail("cannot read room list " + path);
    std::stringstream text;
    text << file.rdbuf();
    // Parsing without exceptions turns bad JSON into a discarded value, which the next line
    // checks.
    json document = json::parse(text.str(), nullptr, false);
    if (document.is_discarded()) return base::fail("room list " + path + " is not JSON");
    if (document.is_object() && document.contains("rooms")) document = document["rooms"];
    if (!document.is_array()) return base::fail("room list " + path + " is not an array of rooms");

    std::vector<Room> rooms;
    std::set<std::uint64_t> ids;
    for (const json& item : document) {
        // Rooms are numbered from one in errors, so the third entry is called room 3, because
        // every earlier entry was already pushed.
        const auto where = "room " + std::to_string(rooms.size() + 1) + " of " + path;
        if (!item.is_object()) return base::fail(where + " is not an object");
        const auto id = item.find("id");
        if (id == item.end() || !id->is_number_unsigned()) return base::fail(where + " has no unsigned integer id");
        const auto name = item.find("name");
        if (name == item.end() || !name->is_string()) return base::fail(where + " has no name");
        const auto voice = item.find("voice_enabled");
        if (voice != item.end() && !voice->is_boolean())
            return base::fail(where + " has a voice_enabled that is not a boolean");
        // A missing voice_enabled means false.
        Room room{.id = id->get<std::uint64_t>(),
                  .name = name->get<std::string>(),
                  .voice_enabled = voice != item.end() && voice->get<bool>()};
        // set::insert gives false in second for an id already seen, so a repeated id fails the
        // load.
        if (!ids.insert(room.id).second) return base::fail(where + " repeats the id " + std::to_string(room.id));
        rooms.push_back(std::move(room));
    }
    return rooms;
}

}  // namespace zarvi::devserver
