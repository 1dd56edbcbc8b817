#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zarvi/base/error.hpp"

namespace zarvi::devserver {

// One room of the server's room list, as the "server" join reply lists it.
struct Room {
    std::uint64_t id = 0;
    std::string name;
    bool voice_enabled = false;
};

// Several voice rooms and one text room.
std::vector<Room> default_rooms();

// Reads a JSON room list: an array of {"id", "name", "voice_enabled"}, or an
// object holding that array under "rooms". Ids must be unique.
base::Result<std::vector<Room>> load_rooms(const std::string& path);

}  // namespace zarvi::devserver
