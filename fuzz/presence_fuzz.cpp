// Presence events come from the server. Each line of the input is one
// event on the same table, "S" then a "voice_state" payload, anything else
// then a "voice_diff" payload; after each, the room views are built. No
// event may fault, and every view shows each key with metas once, sorted
// by lower-cased name, with only the user's own key marked as self.
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "zarvi/app/presence.hpp"
#include "zarvi/base/unicode.hpp"

namespace {

using namespace zarvi;

// Every room the table knows, plus one it never does, in id order.
std::vector<app::Room> rooms_of(const app::PresenceTable& table) {
    std::vector<app::Room> rooms{{.id = 0, .name = "lobby", .voice_enabled = false}};
    for (const auto& [id, presence] : table) {
        if (id != 0) rooms.push_back({.id = id, .name = "room", .voice_enabled = true});
    }
    std::sort(rooms.begin(), rooms.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    return rooms;
}

void check_views(const app::PresenceTable& table, const std::optional<app::OwnIdentity>& own) {
    const auto rooms = rooms_of(table);
    const auto views = app::build_room_views(rooms, table, own);
    if (views.size() != rooms.size()) std::abort();
    for (std::size_t i = 0; i < views.size(); ++i) {
        const auto& view = views[i];
        if (view.id != rooms[i].id) std::abort();
        const auto found = table.find(view.id);
        const std::size_t shown =
            found == table.end()
                ? 0
                : std::size_t(std::count_if(found->second.begin(), found->second.end(),
                                            [](const auto& entry) { return !entry.second.metas.empty(); }));
        if (view.members.size() != shown) std::abort();
        std::set<std::string> keys;
        for (std::size_t m = 0; m < view.members.size(); ++m) {
            const auto& member = view.members[m];
            if (!keys.insert(member.key).second) std::abort();
            if (member.is_self != (own && own->key == member.key)) std::abort();
            if (m > 0 && base::to_lower_full(view.members[m - 1].name) > base::to_lower_full(member.name)) std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto table = app::new_presence_table();
    // The first byte's low bit says whether the user is in voice as key "7".
    const std::optional<app::OwnIdentity> own =
        size > 0 && (data[0] & 1) ? std::optional<app::OwnIdentity>(app::OwnIdentity{"7", true}) : std::nullopt;
    while (!input.empty()) {
        const auto end = input.find('\n');
        std::string_view line = input.substr(0, end);
        input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
        if (line.empty()) continue;
        const bool state = line.front() == 'S';
        const auto payload = shell::Json::parse(line.substr(1), nullptr, false);
        if (state) {
            app::apply_voice_state(table, payload);
        } else {
            app::apply_voice_diff(table, payload);
        }
        check_views(table, own);
    }
    return 0;
}
