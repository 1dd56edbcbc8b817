/*
 * These tests check snapshot_to_json and the generation rule of SnapshotStore. The JSON tests pin
 * the key order, that optional parts are written as null, that 64-bit integers come out exactly,
 * and how control characters are escaped. The store test uses RecordingHost, which records each
 * emitted event as "event payload" and runs spawned tasks inline. publish_snapshot raises the
 * store's generation, and a StateCallback tied to an older generation may then neither store nor
 * emit.
 */
#include "zarvi/app/snapshot.hpp"

#include <gtest/gtest.h>

#include "zarvi/app/app_state.hpp"

namespace zarvi::app {
namespace {

// A default snapshot still writes every key, with the optional parts as null.
TEST(SnapshotJson, InitialSnapshotWritesEveryKeyInOrder) {
    EXPECT_EQ(snapshot_to_json(StateSnapshot{}),
              R"({"connected":false,"server":"","name":"","rooms":[],"muted":false,"deafened":false,)"
              R"("voice":null,"reconnecting":null,"rejoin_room":null,"error":null})");
}

TEST(SnapshotJson, NestedRecordsExactIntegersAndEscaping) {
    StateSnapshot s;
    s.connected = true;
    s.server = "voice.example.org";
    s.name = "Zoë \"Z\" \\ \n\t\x01";
    // 18446744073709551615 is the largest std::uint64_t, so this room id checks that ids are not
    // routed through a double.
    s.rooms = {RoomView{18446744073709551615u, "Ünïcode ☃", true, {MemberView{"42", "me", true, false, true, true}}},
               RoomView{9007199254740993u, "", false, {}}};
    s.muted = true;
    // An empty rtt_ms is written as null.
    s.voice = VoiceView{9007199254740993u, 4294967295u, true, std::nullopt, "Mic", "Speakers"};
    s.reconnecting = ReconnectState{3, "the connection closed"};
    s.rejoin_room = 7;
    s.error = "line\r\nbreak\x1f";
    EXPECT_EQ(
        snapshot_to_json(s),
        "{\"connected\":true,\"server\":\"voice.example.org\",\"name\":\"Zoë \\\"Z\\\" \\\\ \\n\\t\\u0001\","
        "\"rooms\":[{\"id\":18446744073709551615,\"name\":\"Ünïcode ☃\",\"voice_enabled\":true,\"members\":"
        "[{\"key\":\"42\",\"name\":\"me\",\"muted\":true,\"deafened\":false,\"speaking\":true,\"is_self\":true}]},"
        "{\"id\":9007199254740993,\"name\":\"\",\"voice_enabled\":false,\"members\":[]}],"
        "\"muted\":true,\"deafened\":false,"
        "\"voice\":{\"room_id\":9007199254740993,\"session_id\":4294967295,\"speaking\":true,\"rtt_ms\":null,"
        "\"input_device\":\"Mic\",\"output_device\":\"Speakers\"},"
        "\"reconnecting\":{\"failures\":3,\"reason\":\"the connection closed\"},\"rejoin_room\":7,"
        "\"error\":\"line\\r\\nbreak\\u001f\"}");
    // Once set, rtt_ms is written as a plain number in the same spot.
    s.voice->rtt_ms = 12;
    EXPECT_NE(snapshot_to_json(s).find("\"rtt_ms\":12,"), std::string::npos);
}

// events is mutable because the overrides are const; the spawn overrides run their task at once,
// so the effects of a call are recorded before it returns.
struct RecordingHost : shell::AppHandle {
    mutable std::vector<std::string> events;
    void emit(std::string_view event, std::string_view payload) const override {
        events.push_back(std::string(event) + " " + std::string(payload));
    }
    void spawn(std::function<void()> task) const override { task(); }
    void spawn_blocking(std::function<void()> task) const override { task(); }
};

TEST(SnapshotStore, OnlyTheCurrentGenerationPublishes) {
    RecordingHost host;
    auto store = std::make_shared<SnapshotStore>();
    // Publishing with no snapshot still moves the generation up to 1, but it emits nothing.
    const auto first = publish_snapshot(*store, host, std::nullopt);
    EXPECT_EQ(first, 1u);
    EXPECT_TRUE(host.events.empty());
    // This callback stays tied to generation 1.
    const StateCallback old_session(host, store, first);

    StateSnapshot shown;
    shown.connected = true;
    shown.server = "a";
    // While generation 1 is current, the state is stored and emitted as "state" followed by its
    // JSON.
    old_session.on_session_state(shown);
    ASSERT_EQ(host.events.size(), 1u);
    EXPECT_EQ(host.events[0], "state " + snapshot_to_json(shown));

    // Publishing a snapshot moves the generation up to 2 and emits that snapshot.
    const auto second = publish_snapshot(*store, host, disconnected_snapshot("a", "n"));
    EXPECT_EQ(second, 2u);
    ASSERT_EQ(host.events.size(), 2u);
    old_session.on_session_state(shown);  // overtaken: neither stored nor emitted
    EXPECT_EQ(host.events.size(), 2u);
    // The store keeps the snapshot published with generation 2.
    EXPECT_EQ(store->copy(), disconnected_snapshot("a", "n"));
}

}  // namespace
}  // namespace zarvi::app
