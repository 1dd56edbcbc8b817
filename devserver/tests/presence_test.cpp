// Presence on the "server" topic: the full state on join and diffs on change.
#include <set>

#include "support.hpp"

namespace zarvi::devserver::testing {
namespace {

// Builds the presence meta the server sends for one voice user; the three flags default to false.
json meta(const std::string& phx_ref, const std::string& name, bool muted = false, bool deafened = false,
          bool speaking = false) {
    return {{"phx_ref", phx_ref}, {"name", name}, {"muted", muted}, {"deafened", deafened}, {"speaking", speaking}};
}

// Wraps a single meta in the "metas" list, since each presence key here carries exactly one meta.
json entry(const json& meta) { return {{"metas", json::array({meta})}}; }

json diff(std::uint64_t room, const json& joins, const json& leaves) {
    return {{"room_id", room}, {"joins", joins}, {"leaves", leaves}};
}

// Reads the phx_ref of the first meta under "joins" or "leaves" for one key; refs come from the
// server, so tests read them before building the frames they expect.
std::string ref_of(const json& diff_payload, const std::string& side, const std::string& key) {
    return diff_payload[side][key]["metas"][0]["phx_ref"].get<std::string>();
}

class PresenceTest : public ::testing::Test {
protected:
    TestServer server;
};

// Each client waits for the voice_state that follows its join of "server", so later diffs cannot
// be mistaken for the join's own frames.
TEST_F(PresenceTest, TwoClientsJoiningAndLeaving) {
    auto ann = connect_to(server);
    auto bob = connect_to(server);
    ASSERT_TRUE(ann.join("server"));
    ASSERT_TRUE(ann.wait_event("server", "voice_state"));
    ASSERT_TRUE(bob.join("server"));
    ASSERT_TRUE(bob.wait_event("server", "voice_state"));

    // Bob joins room 1: both see him arrive, with a broadcast frame (null refs).
    const auto bob_voice = join_voice(bob, 1, "Bob");
    const auto broadcast = ann.wait_event("server", "voice_diff");
    ASSERT_TRUE(broadcast);
    // Elements 0 and 1, the join ref and message ref, are null because this frame answers no
    // request from Ann.
    EXPECT_EQ((*broadcast)[0], nullptr);
    EXPECT_EQ((*broadcast)[1], nullptr);
    const std::string bob_ref = ref_of((*broadcast)[4], "joins", bob_voice.key());
    EXPECT_EQ((*broadcast)[4], diff(1, {{bob_voice.key(), entry(meta(bob_ref, "Bob"))}}, json::object()));
    // Bob is on "server" as well, so he gets the same diff payload he caused.
    EXPECT_EQ(wait_diff(bob, 1), (*broadcast)[4]);

    // Ann joins room 2.
    const auto ann_voice = join_voice(ann, 2, "Ann");
    const auto ann_joined = wait_diff(bob, 2);
    ASSERT_TRUE(ann_joined);
    const std::string ann_ref = ref_of(*ann_joined, "joins", ann_voice.key());
    // Refs differ between users, not just between updates of one user.
    EXPECT_NE(ann_ref, bob_ref);

    // A late joiner gets everyone in the full state, with the same metas.
    auto cid = connect_to(server);
    ASSERT_TRUE(cid.join("server"));
    const auto state = cid.wait_event("server", "voice_state");
    ASSERT_TRUE(state);
    // The full state lists every room in id order, with empty rooms 3 and 4 shown as empty
    // presence maps, and it reuses the refs the diffs already sent.
    const json expected_rooms = json::array({
        {{"room_id", 1}, {"presences", {{bob_voice.key(), entry(meta(bob_ref, "Bob"))}}}},
        {{"room_id", 2}, {"presences", {{ann_voice.key(), entry(meta(ann_ref, "Ann"))}}}},
        {{"room_id", 3}, {"presences", json::object()}},
        {{"room_id", 4}, {"presences", json::object()}},
    });
    EXPECT_EQ((*state)[4], json({{"rooms", expected_rooms}}));

    // Bob leaves voice: his meta leaves.
    bob.wait_reply(bob.leave("voice:1"));
    EXPECT_EQ(wait_diff(cid, 1), diff(1, json::object(), {{bob_voice.key(), entry(meta(bob_ref, "Bob"))}}));

    // Ann's socket drops: her presence goes too.
    ann.socket().cut();
    EXPECT_EQ(wait_diff(cid, 2), diff(2, json::object(), {{ann_voice.key(), entry(meta(ann_ref, "Ann"))}}));
}

// A set_state replaces the meta: its diff leaves the old meta and joins a new one with a fresh ref
// and the new flags.
TEST_F(PresenceTest, SetStateReplacesTheMetaWithANewRef) {
    auto watcher = connect_to(server);
    ASSERT_TRUE(watcher.join("server"));
    auto ann = connect_to(server);
    const auto voice = join_voice(ann, 1, "Ann");
    const auto joined = wait_diff(watcher, 1);
    ASSERT_TRUE(joined);
    const std::string first_ref = ref_of(*joined, "joins", voice.key());

    const auto reply = ann.request("voice:1", "set_state", {{"muted", true}, {"deafened", false}});
    ASSERT_TRUE(reply);
    // The message ref is taken from the reply itself, so only the join ref, topic, event and an ok
    // status with an empty response are actually checked.
    EXPECT_EQ(*reply, json::array({ann.join_ref("voice:1"),
                                   (*reply)[1],
                                   "voice:1",
                                   "phx_reply",
                                   {{"status", "ok"}, {"response", json::object()}}}));
    const auto muted = wait_diff(watcher, 1);
    ASSERT_TRUE(muted);
    const std::string second_ref = ref_of(*muted, "joins", voice.key());
    EXPECT_NE(second_ref, first_ref);
    EXPECT_EQ(*muted, diff(1, {{voice.key(), entry(meta(second_ref, "Ann", true))}},
                           {{voice.key(), entry(meta(first_ref, "Ann"))}}));

    ASSERT_TRUE(ann.request("voice:1", "set_state", {{"muted", true}, {"deafened", true}}));
    const auto deafened = wait_diff(watcher, 1);
    ASSERT_TRUE(deafened);
    // The second change leaves the ref made by the first, so each set_state retires the latest
    // meta and not the one from the join.
    EXPECT_EQ(ref_of(*deafened, "leaves", voice.key()), second_ref);
    EXPECT_EQ((*deafened)["joins"][voice.key()]["metas"][0]["deafened"], true);
}

// Each payload has a missing key, a non-boolean value or is not an object at all, and each must
// get the same error reason.
TEST_F(PresenceTest, SetStateNeedsTwoBooleans) {
    auto ann = connect_to(server);
    join_voice(ann, 1, "Ann");
    for (const json& payload : {json::object(), json{{"muted", true}}, json{{"muted", "yes"}, {"deafened", false}},
                                json{{"muted", true}, {"deafened", nullptr}}, json::array()}) {
        const auto reply = ann.request("voice:1", "set_state", payload);
        ASSERT_TRUE(reply) << payload.dump();
        EXPECT_EQ((*reply)[4]["status"], "error") << payload.dump();
        EXPECT_EQ((*reply)[4]["response"]["reason"], "muted and deafened must be booleans");
    }
}

// Four clients join rooms 1, 2, 3 and 1 in turn (1 + i % 3), and each yields one ref from its join
// and one from its set_state.
TEST_F(PresenceTest, EveryMetaGetsAUniqueRef) {
    auto watcher = connect_to(server);
    ASSERT_TRUE(watcher.join("server"));
    std::set<std::string> refs;
    std::vector<PhoenixTestClient> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(connect_to(server));
        const auto voice = join_voice(clients.back(), 1 + i % 3, "user" + std::to_string(i));
        const auto joined = wait_diff(watcher, 1 + i % 3);
        ASSERT_TRUE(joined);
        refs.insert(ref_of(*joined, "joins", voice.key()));
        ASSERT_TRUE(clients.back().request("voice:" + std::to_string(1 + i % 3), "set_state",
                                           {{"muted", true}, {"deafened", false}}));
        const auto changed = wait_diff(watcher, 1 + i % 3);
        ASSERT_TRUE(changed);
        refs.insert(ref_of(*changed, "joins", voice.key()));
    }
    // Four joins plus four set_state changes give 8 refs; a set of size 8 means none of them
    // repeated, even across rooms.
    EXPECT_EQ(refs.size(), 8u);
}

}  // namespace
}  // namespace zarvi::devserver::testing
