/*
 * Exercises the presence model directly, without a host. It parses presence payloads with
 * read_presence_map, replaces a PresenceTable wholesale with apply_voice_state, and applies leaves
 * and then joins with apply_voice_diff. It builds sorted member lists per room with
 * build_room_views and filters a room reply with read_room_list. Two helpers build a table from
 * one voice-state payload and read back one room's member names, so most expectations are written
 * as name lists. Each table starts from new_presence_table.
 */
#include "zarvi/app/presence.hpp"

#include <gtest/gtest.h>

namespace zarvi::app {
namespace {

using shell::Json;

// Wraps the table in a single voice-enabled room with the given id, so views[0] is that room.
// Names come back in build_room_views' sorted order.
std::vector<std::string> member_names(const PresenceTable& table, std::uint64_t room,
                                      const std::optional<OwnIdentity>& own = std::nullopt) {
    const auto views = build_room_views({Room{room, "r", true}}, table, own);
    std::vector<std::string> names;
    for (const auto& m : views[0].members) names.push_back(m.name);
    return names;
}

// Starts from an empty table and applies one voice-state payload.
PresenceTable state(const char* json) {
    PresenceTable table = new_presence_table();
    apply_voice_state(table, Json::parse(json));
    return table;
}

// Only keys 1, 2 and 8 survive. Key 2 uses the array form [ref, name, muted, deafened]. Key 3 has
// a non-string name, key 4 a null speaking, keys 5 and 6 arrays of the wrong length, key 7 no
// metas, and key 9 a shape that doesn't match. The extra field under key 1 is ignored.
TEST(Presence, ReadsMetasInBothFormsAndLeavesOutUnusableEntries) {
    const auto map = read_presence_map(Json::parse(R"({
        "1": {"metas": [{"phx_ref": "a", "name": "Ann", "muted": true, "extra": 1}]},
        "2": [[["b", "Bob", false, true]]],
        "3": {"metas": [{"phx_ref": "c", "name": 7}]},
        "4": {"metas": [{"phx_ref": "d", "name": "Dee", "speaking": null}]},
        "5": {"metas": [["e"]]},
        "6": {"metas": [["f", "Fay", true, true, true, true]]},
        "7": {"other": []},
        "8": {"metas": []},
        "9": [[], []]
    })"));
    ASSERT_EQ(map.size(), 3u);
    EXPECT_TRUE(map.at("1").metas[0].muted);
    // A flag absent from a meta reads as false.
    EXPECT_FALSE(map.at("1").metas[0].deafened);
    EXPECT_EQ(map.at("2").metas[0].name, "Bob");
    EXPECT_TRUE(map.at("2").metas[0].deafened);
    EXPECT_TRUE(map.at("8").metas.empty());
    // A payload that is not an object, or a null Json, yields an empty map rather than an error.
    EXPECT_TRUE(read_presence_map(Json::parse("[1]")).empty());
    EXPECT_TRUE(read_presence_map(Json()).empty());
}

// Room 1 appears twice and the later entry wins, so only "New" shows. Ids 2.0 and -3 and the
// string entry are dropped. Room 4, without presences, is kept empty, so the table has two rooms:
// 1 and 4.
TEST(Presence, VoiceStateReplacesTheTable) {
    auto table = state(R"({"rooms": [
        {"room_id": 1, "presences": {"10": {"metas": [{"phx_ref": "x", "name": "Old"}]}}},
        {"room_id": 1, "presences": {"11": {"metas": [{"phx_ref": "y", "name": "New"}]}}},
        {"room_id": 2.0, "presences": {"12": {"metas": [{"phx_ref": "z", "name": "Float"}]}}},
        {"room_id": -3}, "junk", {"room_id": 4}
    ]})");
    EXPECT_EQ(member_names(table, 1), std::vector<std::string>{"New"});
    EXPECT_EQ(table.size(), 2u);
    EXPECT_TRUE(table.contains(4));
    // A rooms value that is not an array empties the whole table.
    apply_voice_state(table, Json::parse(R"({"rooms": "none"})"));
    EXPECT_TRUE(table.empty());
}

TEST(Presence, DiffsApplyLeavesThenJoinsByPhxRef) {
    struct Step {
        const char* diff;
        std::vector<std::string> names;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"a diff for an unknown room creates it empty", {{R"({"room_id": 9})", {}}}},
        {"ids that are no unsigned integer are ignored",
         {{R"({"room_id": 3.0, "joins": {"1": {"metas": [{"phx_ref": "a", "name": "A"}]}}})", {}},
          {R"({"room_id": -1, "joins": {"1": {"metas": [{"phx_ref": "a", "name": "A"}]}}})", {}},
          {R"({"room_id": "9", "joins": {"1": {"metas": [{"phx_ref": "a", "name": "A"}]}}})", {}}}},
        {"a repeated phx_ref keeps the first meta",
         {{R"({"room_id": 9, "joins": {"1": {"metas": [{"phx_ref": "a", "name": "A"}]}}})", {"A"}},
          {R"({"room_id": 9, "joins": {"1": {"metas": [{"phx_ref": "a", "name": "Renamed"}]}}})", {"A"}}}},
        {"replacing the only meta in one diff",
         {{R"({"room_id": 9, "joins": {"1": {"metas": [{"phx_ref": "a", "name": "A"}]}}})", {"A"}},
          {R"({"room_id": 9, "leaves": {"1": {"metas": [{"phx_ref": "a", "name": "A"}]}},
               "joins": {"1": {"metas": [{"phx_ref": "b", "name": "B"}]}}})",
           {"B"}}}},
        {"a leave of an unknown phx_ref or with no metas changes nothing",
         {{R"({"room_id": 9, "joins": {"1": {"metas": [{"phx_ref": "a", "name": "A"}]}}})", {"A"}},
          {R"({"room_id": 9, "leaves": {"1": {"metas": [{"phx_ref": "zz", "name": "A"}]}}})", {"A"}},
          {R"({"room_id": 9, "leaves": {"1": {"metas": []}}})", {"A"}},
          {R"({"room_id": 9, "leaves": {"2": {"metas": [{"phx_ref": "a", "name": "A"}]}}})", {"A"}}}},
        {"the last of two metas is shown",
         {{R"({"room_id": 9, "joins": {"1": {"metas": [{"phx_ref": "a", "name": "First"},
                                                      {"phx_ref": "b", "name": "Second"}]}}})",
           {"Second"}},
          {R"({"room_id": 9, "leaves": {"1": {"metas": [{"phx_ref": "b", "name": "x"}]}}})", {"First"}}}},
        {"a key without metas is not shown and any later leave removes it",
         {{R"({"room_id": 9, "joins": {"1": {"metas": []}}})", {}},
          {R"({"room_id": 9, "leaves": {"1": {"metas": []}},
               "joins": {"2": {"metas": [{"phx_ref": "b", "name": "B"}]}}})",
           {"B"}}}},
    };
    // Each case starts from a fresh table and checks room 9's shown names after every step.
    for (const auto& c : cases) {
        PresenceTable table = new_presence_table();
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            apply_voice_diff(table, Json::parse(c.steps[i].diff));
            EXPECT_EQ(member_names(table, 9), c.steps[i].names) << c.name << ", step " << i;
        }
    }
    // A diff holding only room_id creates the room. A join with no metas creates key "1", and a
    // leave naming an unknown ref still removes that metaless key.
    PresenceTable table = new_presence_table();
    apply_voice_diff(table, Json::parse(R"({"room_id": 9})"));
    EXPECT_TRUE(table.contains(9));
    apply_voice_diff(table, Json::parse(R"({"room_id": 9, "joins": {"1": {"metas": []}}})"));
    apply_voice_diff(table,
                     Json::parse(R"({"room_id": 9, "leaves": {"1": {"metas": [{"phx_ref": "q", "name": "Q"}]}}})"));
    EXPECT_FALSE(table.at(9).contains("1"));
}

// The metas of key "1" in room 9, as "phx_ref:name".
std::vector<std::string> metas_of_key(const PresenceTable& table) {
    std::vector<std::string> metas;
    for (const auto& meta : table.at(9).at("1").metas) metas.push_back(meta.phx_ref + ":" + meta.name);
    return metas;
}

// Refs run "r<from>" up to but excluding `to`, in steps of `step`, all with one name. For example,
// (0, 6, 2, "x") gives r0, r2 and r4.
Json metas_json(std::size_t from, std::size_t to, std::size_t step, const char* name) {
    Json metas = Json::array();
    for (std::size_t i = from; i < to; i += step)
        metas.push_back({{"phx_ref", "r" + std::to_string(i)}, {"name", name}});
    return metas;
}

// A diff of room 9 with `metas` under key "1" on each side given.
Json diff_of_key(std::optional<Json> leaves, std::optional<Json> joins) {
    Json diff = Json::object();
    diff["room_id"] = 9u;
    if (leaves) diff["leaves"]["1"]["metas"] = std::move(*leaves);
    if (joins) diff["joins"]["1"]["metas"] = std::move(*joins);
    return diff;
}

TEST(Presence, DiffsOfTensOfThousandsOfMetasFollowTheSameRules) {
    // Each is applied in one pass over its metas: with a search per meta,
    // 80 000 metas in one diff froze the session for seconds.
    constexpr std::size_t kMetas = 80'000;
    PresenceTable table = new_presence_table();
    // The joins list every ref twice: the repeats are dropped, the first kept.
    Json joins = metas_json(0, kMetas / 2, 1, "first");
    for (const auto& meta : metas_json(0, kMetas / 2, 1, "repeat")) joins.push_back(meta);
    apply_voice_diff(table, diff_of_key(std::nullopt, joins));
    auto metas = metas_of_key(table);
    ASSERT_EQ(metas.size(), kMetas / 2);
    EXPECT_EQ(metas.front(), "r0:first");
    EXPECT_EQ(metas.back(), "r39999:first");

    // Leaving every even ref and joining them again with the odd ones: the
    // odd ones are there already and stay; the even ones come back at the end.
    apply_voice_diff(table, diff_of_key(metas_json(0, kMetas / 2, 2, "x"), metas_json(0, kMetas / 2, 1, "again")));
    metas = metas_of_key(table);
    ASSERT_EQ(metas.size(), kMetas / 2);
    EXPECT_EQ(metas[0], "r1:first");
    EXPECT_EQ(metas[kMetas / 4 - 1], "r39999:first");
    EXPECT_EQ(metas[kMetas / 4], "r0:again");
    EXPECT_EQ(metas.back(), "r39998:again");
    // The shown name comes from the last meta, r39998 "again".
    EXPECT_EQ(member_names(table, 9), std::vector<std::string>{"again"});

    // Leaving r0 to r79999 covers the 40 000 present refs plus 40 000 unknown ones. The emptied
    // key is removed from the room.
    apply_voice_diff(table, diff_of_key(metas_json(0, kMetas, 1, "x"), std::nullopt));
    EXPECT_FALSE(table.at(9).contains("1"));
}

// Names compare lowercased, and equal names keep key order. "Alice" and "alice" therefore trade
// places when their keys swap. "ÉMILE" sorts after "Zed" because its first character lies above
// every ASCII letter.
TEST(RoomViews, SortByLowerCasedNameStablyByKey) {
    const char* kAliceFirst = R"({"rooms": [{"room_id": 1, "presences": {
        "1": {"metas": [{"phx_ref": "a", "name": "bob"}]},
        "2": {"metas": [{"phx_ref": "b", "name": "Alice"}]},
        "3": {"metas": [{"phx_ref": "c", "name": "alice"}]}}}]})";
    const char* kAliceSecond = R"({"rooms": [{"room_id": 1, "presences": {
        "1": {"metas": [{"phx_ref": "a", "name": "bob"}]},
        "2": {"metas": [{"phx_ref": "b", "name": "alice"}]},
        "3": {"metas": [{"phx_ref": "c", "name": "Alice"}]}}}]})";
    EXPECT_EQ(member_names(state(kAliceFirst), 1), (std::vector<std::string>{"Alice", "alice", "bob"}));
    EXPECT_EQ(member_names(state(kAliceSecond), 1), (std::vector<std::string>{"alice", "Alice", "bob"}));
    const char* kUnicode = R"({"rooms": [{"room_id": 1, "presences": {
        "1": {"metas": [{"phx_ref": "a", "name": "Zed"}]},
        "2": {"metas": [{"phx_ref": "b", "name": "ÉMILE"}]},
        "3": {"metas": [{"phx_ref": "c", "name": "emil"}]}}}]})";
    EXPECT_EQ(member_names(state(kUnicode), 1), (std::vector<std::string>{"emil", "Zed", "ÉMILE"}));
}

TEST(RoomViews, OwnPresenceShowsTheEnginesSpeakingFlag) {
    const auto table = state(R"({"rooms": [
        {"room_id": 1, "presences": {"42": {"metas": [{"phx_ref": "a", "name": "Me", "speaking": true}]},
                                     "43": {"metas": [{"phx_ref": "b", "name": "You", "speaking": true}]}}},
        {"room_id": 77, "presences": {"50": {"metas": [{"phx_ref": "c", "name": "Hidden"}]}}}]})");
    // Room 77 is not listed, so no view shows it. Room 2 is not voice-enabled and gets no members.
    const std::vector<Room> rooms = {{1, "Lobby", true}, {2, "Text", false}};
    // Key "42" is matched as self. Its speaking flag comes from the OwnIdentity value (false), not
    // from its meta, while "You" keeps its meta's true. "Me" sorts first.
    const auto with_self = build_room_views(rooms, table, OwnIdentity{"42", false});
    ASSERT_EQ(with_self.size(), 2u);
    ASSERT_EQ(with_self[0].members.size(), 2u);
    EXPECT_TRUE(with_self[0].members[0].is_self);
    EXPECT_FALSE(with_self[0].members[0].speaking);
    EXPECT_TRUE(with_self[0].members[1].speaking);
    EXPECT_TRUE(with_self[1].members.empty());
    // Held in a variable: a loop over a temporary's member would outlive it.
    const auto without_self = build_room_views(rooms, table, std::nullopt);
    for (const auto& m : without_self[0].members) EXPECT_FALSE(m.is_self);
}

// Entries with negative or fractional ids, non-string names or no object form are dropped. A
// missing or non-boolean voice_enabled reads false but the room stays. The largest u64 id is
// accepted, and a repeated id is kept as its own entry.
TEST(RoomList, KeepsOnlyUsableRoomsInReplyOrder) {
    const auto rooms = read_room_list(Json::parse(R"({"rooms": [
        {"id": 1, "name": "A"}, {"id": -1, "name": "B"}, {"id": 2.0, "name": "C"}, {"id": 3, "name": 7},
        {"id": 4, "name": "D", "voice_enabled": "yes"}, {"id": 5, "name": "E", "voice_enabled": true}, "F",
        {"id": 18446744073709551615, "name": "Max", "voice_enabled": false}, {"id": 1, "name": "A again"}]})"));
    std::vector<std::tuple<std::uint64_t, std::string, bool>> got;
    for (const auto& r : rooms) got.emplace_back(r.id, r.name, r.voice_enabled);
    const std::vector<std::tuple<std::uint64_t, std::string, bool>> expected = {
        {1, "A", false}, {4, "D", false}, {5, "E", true}, {18446744073709551615u, "Max", false}, {1, "A again", false}};
    EXPECT_EQ(got, expected);
    // A missing rooms key, a rooms value that is not an array, a top-level array or null each
    // yield an empty list.
    for (const char* reply : {R"({})", R"({"rooms": {}})", R"([1])", "null"})
        EXPECT_TRUE(read_room_list(Json::parse(reply)).empty()) << reply;
}

}  // namespace
}  // namespace zarvi::app
