/*
 * Turns session metas into JSON presence payloads: each meta becomes a one-element metas list, and
 * a diff puts the old meta under leaves and the new under joins, both under one key.
 */
#include "presence.hpp"

namespace zarvi::devserver {

using nlohmann::json;

json presence_entry(const Meta& meta) {
    const json fields = {{"phx_ref", meta.phx_ref},
                         {"name", meta.name},
                         {"muted", meta.muted},
                         {"deafened", meta.deafened},
                         {"speaking", meta.speaking}};
    return json{{"metas", json::array({fields})}};
}

json presence_diff(std::uint64_t room_id, const std::string& key, const Meta* leave, const Meta* join) {
    json leaves = json::object();
    json joins = json::object();
    // A null side leaves its object empty, never absent.
    if (leave) leaves[key] = presence_entry(*leave);
    if (join) joins[key] = presence_entry(*join);
    return json{{"room_id", room_id}, {"leaves", std::move(leaves)}, {"joins", std::move(joins)}};
}

}  // namespace zarvi::devserver
