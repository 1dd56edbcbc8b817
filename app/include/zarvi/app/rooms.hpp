#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zarvi/shell/json.hpp"

namespace zarvi::app {

// One room of the server's room list.
struct Room {
    std::uint64_t id = 0;
    std::string name;
    bool voice_enabled = false;
};

// A JSON integer from 0 to 2^64 - 1 written without fraction or exponent.
std::optional<std::uint64_t> json_room_id(const shell::Json& value);

// One element of the "rooms" array, or nothing when it is unusable.
std::optional<Room> room_from_json(const shell::Json& element);

// The rooms of the "server" join reply, in reply order; a malformed list is empty.
std::vector<Room> read_room_list(const shell::Json& reply);

}  // namespace zarvi::app
