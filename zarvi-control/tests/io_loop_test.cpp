// The I/O thread against a scripted server: heartbeats, the silence limit,
// pings, the server's Close and malformed texts.
#include "lib/io_loop.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <vector>

#include "control_test_helpers.hpp"

namespace zarvi::control {
namespace {

using namespace testing;
using nlohmann::json;

TEST(SilenceReason, NamesTheWholeSeconds) {
    EXPECT_EQ(silence_reason(std::chrono::seconds(20)), "no answer from the server for 20 s");
    EXPECT_EQ(silence_reason(std::chrono::milliseconds(1999)), "no answer from the server for 1 s");
    EXPECT_EQ(silence_reason(std::chrono::milliseconds(300)), "no answer from the server for 0 s");
}

TEST(ControlIoLoop, SendsHeartbeatsFromTheConnectionsRefCounter) {
    TestServer server({});
    auto client = connect_to(server, {.heartbeat_interval = 30ms, .silence_timeout = 60s});
    EXPECT_EQ(server.next_text(), R"([null,"1","phoenix","heartbeat",{}])");
    EXPECT_EQ(server.next_text(), R"([null,"2","phoenix","heartbeat",{}])");
}

TEST(ControlIoLoop, StaysUpWhileTheServerAnswersHeartbeats) {
    // The replies reach no waiter, but they count as heard from the server.
    TestServer server({.responder = [](const std::string& frame) {
        return std::vector<std::string>{reply_to(frame, "ok", json::object())};
    }});
    auto client = connect_to(server, {.heartbeat_interval = 20ms, .silence_timeout = 400ms});
    // Fifty heartbeats span more than two silence limits.
    for (int i = 0; i < 50; ++i) ASSERT_EQ(event_of(server.next_text()), "heartbeat");
    EXPECT_TRUE(client.is_connected());
    std::lock_guard lock(client.shared().pending_mutex);
    EXPECT_TRUE(client.shared().pending.empty());
}

TEST(ControlIoLoop, StaysUpWhileTheServerOnlyPings) {
    TestServer server({});
    auto client = connect_to(server, {.heartbeat_interval = 60s, .silence_timeout = 400ms});
    const auto until = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < until) {
        server.send_ping();
        std::this_thread::sleep_for(40ms);
    }
    EXPECT_TRUE(client.is_connected());
    // The WebSocket layer answered them.
    EXPECT_GT(server.pongs(), 0);
}

TEST(ControlIoLoop, GivesUpASilentServerWithACloseFrame) {
    TestServer server({});
    auto client = connect_to(server, {.heartbeat_interval = 60s, .silence_timeout = 200ms});
    auto seen = server.next_event();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->kind, ServerEvent::Kind::Close);
    // No status code.
    EXPECT_EQ(seen->text, "0");
    ASSERT_TRUE(wait_until_down(client));
    EXPECT_EQ(client.close_reason(), silence_reason(200ms));
}

TEST(ControlIoLoop, EndsWhenTheServerClosesOrGoesAway) {
    for (const bool with_close_frame : {true, false}) {
        auto server = std::make_unique<TestServer>(TestServer::Options{});
        auto client = connect_to(*server);
        auto joined = std::async(std::launch::async, [&] { return client.join_topic("server", json::object()); });
        server->next_text();
        if (with_close_frame) {
            server->send_close();
        } else {
            server.reset();
        }
        ASSERT_TRUE(wait_until_down(client)) << with_close_frame;
        EXPECT_EQ(client.close_reason(), "the server closed the connection") << with_close_frame;
        // The waiting join was woken.
        EXPECT_EQ(joined.get().error().to_string(), "no reply to phx_join on server within 5s");
    }
}

TEST(ControlIoLoop, AServersCloseEndsTheConnectionAtOnceUnanswered) {
    // The server keeps TCP open after its Close frame: the client neither
    // answers nor waits for the server to end its side.
    TestServer server({.mode = TestServer::Mode::CloseAndHold});
    auto client = connect_to(server);
    ASSERT_TRUE(wait_until_down(client, 2s));
    EXPECT_EQ(client.close_reason(), "the server closed the connection");
    EXPECT_FALSE(push_message(client.shared(), "1", "2", "server", "after", json::object()));
    auto seen = server.next_event();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->kind, ServerEvent::Kind::Ended);
}

TEST(ControlIoLoop, TheServersCloseWinsOverTheWriteItCancels) {
    // Frames enough, and a server slow enough to take them, that the client
    // is still writing when the Close comes: the server closes as soon as it
    // has the first one.
    constexpr int kFrames = 64;
    const std::string payload(256 * 1024, 'x');
    TestServer server({.responder = [](const std::string&) {
        std::this_thread::sleep_for(5ms);
        return std::vector<std::string>{};
    }});
    auto client = connect_to(server);
    for (int i = 0; i < kFrames; ++i)
        ASSERT_TRUE(push_message(client.shared(), "1", std::to_string(i), "server", "bulk", {{"data", payload}}));
    server.next_text();
    server.send_close();
    ASSERT_TRUE(wait_until_down(client, 30s));
    EXPECT_EQ(client.close_reason(), "the server closed the connection");
}

TEST(ControlIoLoop, DropsMalformedTextsAndStaysUp) {
    TestServer server({.responder = [](const std::string& frame) {
        if (event_of(frame) != "phx_join") return std::vector<std::string>{};
        return std::vector<std::string>{
            "not json",
            R"({"topic":"server"})",
            R"(["1",null,"server","voice_state"])",
            R"(["1",null,"server","voice_state",{},{}])",
            R"(["1",null,"server","phx_reply",{"status":"ok"}])",
            R"(["1",3,"server","phx_reply",{"status":"ok"}])",
            reply_to(frame, "ok", json::object()),
            R"(["1",null,"server","voice_diff",{"joins":{}}])",
        };
    }});
    auto client = connect_to(server);
    auto handle = client.join_topic("server", json::object());
    ASSERT_TRUE(handle) << handle.error().to_string();
    auto event = handle->events().recv_until(std::chrono::steady_clock::now() + 5s);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->event, "voice_diff");
    EXPECT_EQ(handle->events().try_recv().error(), base::RecvError::Empty);
    EXPECT_TRUE(client.is_connected());
}

// Payloads of the sizes large servers send: arrays of empty objects (the
// worst case for a parser, a few bytes per value) and a "voice_state" of
// 20 000 members.
std::vector<std::pair<std::string, std::size_t>> large_payloads() {
    std::vector<std::pair<std::string, std::size_t>> payloads;
    for (const std::size_t count : {10'000u, 100'000u, 1'000'000u}) {
        std::string array = "[";
        for (std::size_t i = 0; i < count; ++i) array += i == 0 ? "{}" : ",{}";
        payloads.emplace_back(array + "]", count);
    }
    json presences = json::object();
    constexpr std::size_t kMembers = 20'000;
    for (std::size_t i = 0; i < kMembers; ++i) {
        presences[std::to_string(i)] = {{"metas",
                                         {{{"phx_ref", "F" + std::to_string(i)},
                                           {"name", "member " + std::to_string(i)},
                                           {"muted", false},
                                           {"deafened", false},
                                           {"speaking", false}}}}};
    }
    payloads.emplace_back(json{{"rooms", {{{"room_id", 1}, {"presences", presences}}}}}.dump(), kMembers);
    return payloads;
}

TEST(ControlIoLoop, LargeFramesLeaveHeartbeatsOnTime) {
    constexpr auto kHeartbeat = 100ms;
    // Half of the 60 s a Phoenix server waits for a heartbeat: routing the
    // largest frame here holds the I/O thread for about 0.1 s in an
    // optimised build and up to 11 s under ThreadSanitizer; with the depth
    // checked by a parser callback, a frame of 1 000 000 objects held it for
    // many minutes.
    constexpr auto kLongestGap = 30s;
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> heartbeats;
    TestServer server({.responder = [&](const std::string& frame) {
        if (event_of(frame) == "heartbeat") {
            std::lock_guard lock(mutex);
            heartbeats.push_back(std::chrono::steady_clock::now());
        }
        return std::vector<std::string>{reply_to(frame, "ok", json::object())};
    }});
    auto client = connect_to(server, {.heartbeat_interval = kHeartbeat, .silence_timeout = 60s});
    auto handle = client.join_topic("server", json::object());
    ASSERT_TRUE(handle) << handle.error().to_string();

    const auto payloads = large_payloads();
    for (const auto& [payload, count] : payloads) server.send_text(R"([null,null,"server","bulk",)" + payload + "]");
    for (const auto& [payload, count] : payloads) {
        auto event = handle->events().recv_until(std::chrono::steady_clock::now() + 60s);
        ASSERT_TRUE(event) << count;
        EXPECT_EQ(event->payload.is_array() ? event->payload.size() : event->payload["rooms"][0]["presences"].size(),
                  count);
    }
    // Two more heartbeats, so that the last gap is measured too.
    const auto routed = std::chrono::steady_clock::now();
    while (true) {
        std::this_thread::sleep_for(kHeartbeat);
        std::lock_guard lock(mutex);
        if (heartbeats.size() >= 2 && heartbeats[heartbeats.size() - 2] > routed) break;
    }
    std::lock_guard lock(mutex);
    for (std::size_t i = 1; i < heartbeats.size(); ++i) EXPECT_LT(heartbeats[i] - heartbeats[i - 1], kLongestGap) << i;
    EXPECT_TRUE(client.is_connected());
}

TEST(ControlIoLoop, AMessageBeyondTheSizeLimitEndsTheConnection) {
    TestServer server({.responder = [](const std::string& frame) {
        return std::vector<std::string>{reply_to(frame, "ok", json::object())};
    }});
    auto client = connect_to(server);
    auto handle = client.join_topic("server", json::object());
    ASSERT_TRUE(handle) << handle.error().to_string();
    // A frame of exactly the limit is routed.
    const std::string head = R"([null,null,"server","bulk",")";
    const std::string tail = R"("])";
    server.send_text(head + std::string(kMaxMessageBytes - head.size() - tail.size(), 'x') + tail);
    auto event = handle->events().recv_until(std::chrono::steady_clock::now() + 30s);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->payload.get_ref<const std::string&>().size(), kMaxMessageBytes - head.size() - tail.size());

    server.send_text(std::string(kMaxMessageBytes + 1, ' '));
    ASSERT_TRUE(wait_until_down(client, 30s));
    EXPECT_EQ(client.close_reason(), "the server sent a message larger than 8 MiB");
}

}  // namespace
}  // namespace zarvi::control
