/*
 * Keeps the per-room presence table built from the server's "voice_state" and "voice_diff"
 * payloads and turns it into the room views the page shows. Reading goes from a presence map to
 * entries to metas, and an entry is kept only when every one of its metas reads. A whole-state
 * payload rebuilds the table with a fresh hash key, while a diff applies its leaves and then its
 * joins to one room, matching metas by phx_ref. build_room_views shows each key's last meta, with
 * the user's own speaking flag in place of the server's.
 */
#include "zarvi/app/presence.hpp"

#include <algorithm>
#include <set>
#include <string_view>

#include "zarvi/base/random.hpp"
#include "zarvi/base/unicode.hpp"

namespace zarvi::app {
namespace {

using shell::Json;

// An array meta holds phx_ref and name, then up to three flags in the order muted, deafened,
// speaking.
constexpr std::size_t kMetaFields = 5;
constexpr std::size_t kMetaRequiredFields = 2;

// Absent counts as false; present but not a boolean gives nothing, which rejects the whole meta.
std::optional<bool> optional_flag(const Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end()) return false;
    if (!found->is_boolean()) return std::nullopt;
    return found->get<bool>();
}

std::optional<Meta> read_meta(const Json& value) {
    Meta meta;
    if (value.is_object()) {
        const auto ref = value.find("phx_ref");
        const auto name = value.find("name");
        if (ref == value.end() || !ref->is_string() || name == value.end() || !name->is_string()) return std::nullopt;
        const auto muted = optional_flag(value, "muted");
        const auto deafened = optional_flag(value, "deafened");
        const auto speaking = optional_flag(value, "speaking");
        if (!muted || !deafened || !speaking) return std::nullopt;
        return Meta{ref->get<std::string>(), name->get<std::string>(), *muted, *deafened, *speaking};
    }
    // Missing trailing flags stay false: ["r1", "Ann", true] gives muted true, deafened and
    // speaking false, while a sixth element or a non-string ref or name rejects the meta.
    if (value.is_array()) {
        if (value.size() < kMetaRequiredFields || value.size() > kMetaFields) return std::nullopt;
        if (!value[0].is_string() || !value[1].is_string()) return std::nullopt;
        meta.phx_ref = value[0].get<std::string>();
        meta.name = value[1].get<std::string>();
        bool* flags[] = {&meta.muted, &meta.deafened, &meta.speaking};
        for (std::size_t i = kMetaRequiredFields; i < value.size(); ++i) {
            if (!value[i].is_boolean()) return std::nullopt;
            *flags[i - kMetaRequiredFields] = value[i].get<bool>();
        }
        return meta;
    }
    return std::nullopt;
}

// One unreadable meta rejects the whole list, and so the whole entry; an empty array gives an
// empty list.
std::optional<std::vector<Meta>> read_metas(const Json& value) {
    if (!value.is_array()) return std::nullopt;
    std::vector<Meta> metas;
    for (const auto& element : value) {
        auto meta = read_meta(element);
        if (!meta) return std::nullopt;
        metas.push_back(std::move(*meta));
    }
    return metas;
}

// Accepts {"metas": [...]} or a one-element array wrapping the metas array; an object without
// "metas" is rejected.
std::optional<Entry> read_entry(const Json& value) {
    std::optional<std::vector<Meta>> metas;
    if (value.is_object()) {
        const auto found = value.find("metas");
        if (found != value.end()) metas = read_metas(*found);
    } else if (value.is_array() && value.size() == 1) {
        metas = read_metas(value[0]);
    }
    if (!metas) return std::nullopt;
    return Entry{std::move(*metas)};
}

const Json* member_of(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

RoomPresence read_presence_member(const Json& payload, const char* key) {
    const Json* value = member_of(payload, key);
    return value ? read_presence_map(*value) : RoomPresence{};
}

// The phx_refs of metas, for lookups in logarithmic time: a diff can list
// tens of thousands of metas for one key. An ordered set, since a server
// could choose refs that collide in an unkeyed hash.
using RefSet = std::set<std::string_view>;

// A key already holding no metas is removed by any leave; otherwise only the metas whose refs the
// leave names go, and the key goes once none remain. A leave naming no metas changes nothing.
void apply_leave(RoomPresence& room, const std::string& key, const Entry& leave) {
    const auto found = room.find(key);
    if (found == room.end()) return;
    auto& metas = found->second.metas;
    if (metas.empty()) {
        room.erase(found);
        return;
    }
    if (leave.metas.empty()) return;
    RefSet leaving;
    for (const auto& meta : leave.metas) leaving.insert(meta.phx_ref);
    std::erase_if(metas, [&](const Meta& m) { return leaving.contains(m.phx_ref); });
    if (metas.empty()) room.erase(found);
}

// Creates the key when absent. Refs already present, and repeats within the join, are skipped, so
// the first meta seen with a given ref is the one kept.
void apply_join(RoomPresence& room, const std::string& key, const Entry& join) {
    auto& metas = room[key].metas;
    // Reserved first: the set refers to the metas' texts, which must not move.
    metas.reserve(metas.size() + join.metas.size());
    RefSet present;
    for (const auto& meta : metas) present.insert(meta.phx_ref);
    for (const auto& meta : join.metas) {
        if (present.insert(meta.phx_ref).second) metas.push_back(meta);
    }
}

}  // namespace

// The eight random bytes are packed into the key, most significant first.
RoomIdHash RoomIdHash::fresh() {
    std::uint8_t bytes[8];
    base::fill_random(bytes);
    std::uint64_t key = 0;
    for (auto b : bytes) key = key << 8 | b;
    return RoomIdHash{key};
}

std::size_t RoomIdHash::operator()(std::uint64_t id) const {
    // A keyed finaliser (splitmix64's): every key bit affects every output bit.
    std::uint64_t x = id ^ key;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return std::size_t(x ^ (x >> 31));
}

PresenceTable new_presence_table() { return PresenceTable(0, RoomIdHash::fresh()); }

RoomPresence read_presence_map(const Json& value) {
    RoomPresence presence;
    if (!value.is_object()) return presence;
    for (const auto& [key, member] : value.items()) {
        if (auto entry = read_entry(member)) presence.emplace(key, std::move(*entry));
    }
    return presence;
}

// Built aside and moved in, so rooms missing from the payload disappear. Rooms without a usable
// room_id are skipped, a repeated id keeps its last presences, and anything but an array under
// "rooms" leaves the table empty.
void apply_voice_state(PresenceTable& table, const Json& payload) {
    PresenceTable fresh = new_presence_table();
    if (const Json* rooms = member_of(payload, "rooms"); rooms && rooms->is_array()) {
        for (const auto& element : *rooms) {
            const Json* id = member_of(element, "room_id");
            const auto room_id = id ? json_room_id(*id) : std::nullopt;
            if (!room_id) continue;
            fresh[*room_id] = read_presence_member(element, "presences");
        }
    }
    table = std::move(fresh);
}

void apply_voice_diff(PresenceTable& table, const Json& payload) {
    const Json* id = member_of(payload, "room_id");
    const auto room_id = id ? json_room_id(*id) : std::nullopt;
    if (!room_id) return;
    // The room is created even when the diff has no usable leaves or joins.
    RoomPresence& room = table[*room_id];
    // Leaves before joins: a key that both leaves and joins with ref "a" still has "a" afterwards,
    // since the join puts it back.
    for (const auto& [key, leave] : read_presence_member(payload, "leaves")) apply_leave(room, key, leave);
    for (const auto& [key, join] : read_presence_member(payload, "joins")) apply_join(room, key, join);
}

std::vector<RoomView> build_room_views(const std::vector<Room>& rooms, const PresenceTable& presence,
                                       const std::optional<OwnIdentity>& own) {
    std::vector<RoomView> views;
    views.reserve(rooms.size());
    for (const auto& room : rooms) {
        RoomView view{room.id, room.name, room.voice_enabled, {}};
        if (const auto found = presence.find(room.id); found != presence.end()) {
            for (const auto& [key, entry] : found->second) {
                // Keys whose metas were all removed are not shown.
                if (entry.metas.empty()) continue;
                const Meta& shown = entry.metas.back();
                // Only the own key takes the engine's speaking flag; its name and mute flags still
                // come from the server.
                const bool is_self = own && own->key == key;
                view.members.push_back(MemberView{key, shown.name, shown.muted, shown.deafened,
                                                  is_self ? own->speaking : shown.speaking, is_self});
            }
        }
        // Members arrive in byte order of their keys, and the stable sort keeps that order among
        // equal lower-cased names: "Bob" under key "1" stays ahead of "bob" under key "2".
        if (view.members.size() > 1) {
            std::vector<std::pair<std::string, MemberView>> keyed;
            keyed.reserve(view.members.size());
            for (auto& member : view.members) keyed.emplace_back(base::to_lower_full(member.name), std::move(member));
            std::stable_sort(keyed.begin(), keyed.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
            for (std::size_t i = 0; i < keyed.size(); ++i) view.members[i] = std::move(keyed[i].second);
        }
        views.push_back(std::move(view));
    }
    return views;
}

}  // namespace zarvi::app
