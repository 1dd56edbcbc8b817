#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "zarvi/app/rooms.hpp"
#include "zarvi/app/snapshot.hpp"
#include "zarvi/shell/json.hpp"

namespace zarvi::app {

struct Meta {
    std::string phx_ref;
    std::string name;
    bool muted = false;
    bool deafened = false;
    bool speaking = false;
};

// Everything known about one presence key; the last meta is the one shown.
struct Entry {
    std::vector<Meta> metas;
};

// One room's presence by key, in ascending byte order of the keys.
using RoomPresence = std::map<std::string, Entry>;

// Hashes room ids with a key drawn at random, so that the ids a server sends
// cannot be chosen to collide (std::hash of an integer is the identity).
struct RoomIdHash {
    std::uint64_t key;
    static RoomIdHash fresh();
    std::size_t operator()(std::uint64_t id) const;
};

// Room id to presence.
using PresenceTable = std::unordered_map<std::uint64_t, RoomPresence, RoomIdHash>;

// An empty table with fresh hash keys.
PresenceTable new_presence_table();

// The user's own presence key (the voice session id in decimal) and the
// engine's speaking flag, while in voice.
struct OwnIdentity {
    std::string key;
    bool speaking = false;
    bool operator==(const OwnIdentity&) const = default;
};

// A presence map read from JSON: unusable entries are left out; anything
// but an object gives an empty map.
RoomPresence read_presence_map(const shell::Json& value);

// "voice_state" replaces the whole table; "voice_diff" changes one room.
void apply_voice_state(PresenceTable& table, const shell::Json& payload);
void apply_voice_diff(PresenceTable& table, const shell::Json& payload);

// One view per room in list order, members sorted by lower-cased name.
std::vector<RoomView> build_room_views(const std::vector<Room>& rooms, const PresenceTable& presence,
                                       const std::optional<OwnIdentity>& own);

}  // namespace zarvi::app
