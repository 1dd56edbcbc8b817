#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace zarvi::devserver {

// One presence meta of a voice session. Every change gets a new phx_ref, so
// clients see it as the old meta leaving and the new one joining.
struct Meta {
    std::string phx_ref;
    std::string name;
    bool muted = false;
    bool deafened = false;
    bool speaking = false;
};

// {"metas": [meta]}: the entry of one presence key.
nlohmann::json presence_entry(const Meta& meta);

// A "voice_diff" payload for one key of one room; either side may be absent.
nlohmann::json presence_diff(std::uint64_t room_id, const std::string& key, const Meta* leave, const Meta* join);

}  // namespace zarvi::devserver
