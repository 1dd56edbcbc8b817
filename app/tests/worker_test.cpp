#include <gtest/gtest.h>

#include <thread>

#include "client/server_connection.hpp"
#include "client/session_worker.hpp"
#include "support/null_app.hpp"
#include "zarvi/devserver/testing/test_server.hpp"

namespace zarvi::app {
namespace {

using namespace std::chrono_literals;

TEST(ReconnectDelay, FollowsTheBackoffTableScaledByTheJitter) {
    struct Case {
        std::uint32_t failures;
        std::chrono::milliseconds base;
    } cases[] = {{0, 0ms}, {1, 500ms}, {2, 1000ms}, {3, 2000ms}, {4, 4000ms}, {5, 5000ms}, {6, 5000ms}, {1000, 5000ms}};
    for (const auto& c : cases) {
        EXPECT_EQ(reconnect_delay(c.failures, 0.0), c.base * 3 / 4) << c.failures;
        EXPECT_EQ(reconnect_delay(c.failures, 0.5), std::chrono::nanoseconds(c.base)) << c.failures;
        EXPECT_LT(reconnect_delay(c.failures, 0.999999), c.base * 5 / 4 + 1ns) << c.failures;
        EXPECT_EQ(reconnect_delay(c.failures, 7.0), c.base * 5 / 4) << c.failures;  // clamped
    }
}

// A reconnect thread that cannot be started leaves the session waiting, with
// the system's reason and the same time for the next attempt; a later pass
// that can start one reconnects.
TEST(Reconnection, AnAttemptThreadThatCannotStartWaitsForTheNextPass) {
    constexpr const char* kNoThreads = "Resource temporarily unavailable";
    devserver::testing::TestServer server;
    NullApp app;
    SessionWorker worker{.server = server.address(),
                         .on_state = StateCallback(app, std::make_shared<SnapshotStore>(), 0)};
    const auto real_start = worker.start_thread;
    int refused = 0;
    worker.start_thread = [&](std::string_view, std::function<void()>) -> base::Result<base::Thread> {
        ++refused;
        return base::fail(kNoThreads);
    };
    const auto due = Clock::now();
    worker.reconnect = Reconnection{.reason = "the connection closed", .next_attempt = due, .failures = 0};

    for (int pass = 1; pass <= 2; ++pass) {
        pump_control_events(worker);
        EXPECT_EQ(refused, pass);
        ASSERT_TRUE(worker.reconnect);
        EXPECT_EQ(worker.reconnect->reason, kNoThreads);
        EXPECT_FALSE(worker.reconnect->attempt);
        EXPECT_EQ(worker.reconnect->next_attempt, due);
        EXPECT_EQ(worker.reconnect->failures, 0u);
    }

    worker.start_thread = real_start;
    const auto until = Clock::now() + 10s;
    while (!worker.connection && Clock::now() < until) {
        pump_control_events(worker);
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(worker.connection);
    EXPECT_FALSE(worker.reconnect);
}

// Counts the "state" events and keeps the last one's payload.
class RecordingApp final : public shell::AppHandle {
public:
    void emit(std::string_view event, std::string_view payload) const override {
        if (event != "state") return;
        ++states;
        last = std::string(payload);
    }
    void spawn(std::function<void()>) const override {}
    void spawn_blocking(std::function<void()>) const override {}

    mutable int states = 0;
    mutable std::string last;
};

// The room views are rebuilt only when presence, the rooms or the connection
// changed, and a snapshot is still published exactly when a field changed.
TEST(PublishIfChanged, PublishesEachVisibleChangeOnce) {
    devserver::testing::TestServer server;
    auto connected = connect_attempt(server.address());
    ASSERT_TRUE(connected) << connected.error().to_string();
    RecordingApp app;
    SessionWorker worker{.connection = std::move(connected->connection),
                         .rooms = std::move(connected->rooms),
                         .presence = std::move(connected->presence),
                         .server = server.address(),
                         .name = "Ada",
                         .on_state = StateCallback(app, std::make_shared<SnapshotStore>(), 0)};
    ASSERT_FALSE(worker.rooms.empty());
    const std::uint64_t room = worker.rooms.front().id;
    const auto shows_bob = [&] { return app.last.find(R"("name":"Bob")") != std::string::npos; };

    publish_if_changed(worker);
    publish_if_changed(worker);
    EXPECT_EQ(app.states, 1);
    EXPECT_FALSE(shows_bob());

    apply_voice_diff(worker.presence,
                     shell::Json::parse(R"({"room_id":)" + std::to_string(room) +
                                        R"(,"joins":{"5":{"metas":[{"phx_ref":"a","name":"Bob"}]}}})"));
    presence_changed(worker);
    publish_if_changed(worker);
    EXPECT_EQ(app.states, 2);
    EXPECT_TRUE(shows_bob());

    // Rebuilt, but the same views: nothing new to show.
    presence_changed(worker);
    publish_if_changed(worker);
    EXPECT_EQ(app.states, 2);

    // Another field changes; the rooms in the snapshot are still the views.
    worker.muted = true;
    publish_if_changed(worker);
    EXPECT_EQ(app.states, 3);
    EXPECT_TRUE(shows_bob());
    EXPECT_NE(app.last.find(R"("muted":true)"), std::string::npos);

    // Without a connection the members are not shown.
    worker.connection.reset();
    publish_if_changed(worker);
    publish_if_changed(worker);
    EXPECT_EQ(app.states, 4);
    EXPECT_FALSE(shows_bob());
}

}  // namespace
}  // namespace zarvi::app
