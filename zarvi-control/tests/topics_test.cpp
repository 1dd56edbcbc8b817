// Joins, requests, pushes and leaves against a scripted server.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>

#include "control_test_helpers.hpp"
#include "lib/control_shared.hpp"

namespace zarvi::control {
namespace {

using namespace testing;
using nlohmann::json;

// Accepts every join and request with the given response; refuses the
// topics listed, with their responses.
TestServer::Options accepting(json response = json::object(), std::map<std::string, json> refused = {}) {
    // Frames are Phoenix arrays [join_ref, ref, topic, event, payload], so index 2 is the topic.
    // Leaves get no reply. Joins and requests on refused topics get an "error" reply carrying the
    // refusal payload; everything else gets "ok" with `response`.
    return {.responder = [response, refused](const std::string& frame) {
        const auto topic = json::parse(frame)[2].get<std::string>();
        if (event_of(frame) == "phx_leave") return std::vector<std::string>{};
        if (auto refusal = refused.find(topic); refusal != refused.end()) {
            return std::vector<std::string>{reply_to(frame, "error", refusal->second)};
        }
        return std::vector<std::string>{reply_to(frame, "ok", response)};
    }};
}

// Reads the client's topic registry under the mutex that guards it.
bool topic_registered(const ControlClient& client, const std::string& topic) {
    std::lock_guard lock(client.shared().topics_mutex);
    return client.shared().topics.contains(topic);
}

// A join takes two numbers from one counter (join_ref "1", ref "2"), so set_state gets "3" and the
// leave gets "4". The explicit refs given to push_message ("9") do not advance that counter.
TEST(Topics, JoinRequestAndLeaveFramesByteForByte) {
    TestServer server(accepting({{"rooms", {{{"id", 1}, {"name", "Lobby"}}}}}));
    auto client = connect_to(server);
    {
        auto handle = client.join_topic("server", json::object());
        ASSERT_TRUE(handle) << handle.error().to_string();
        EXPECT_EQ(server.next_text(), R"(["1","2","server","phx_join",{}])");
        EXPECT_EQ(handle->topic(), "server");
        EXPECT_EQ(handle->join_ref(), "1");
        EXPECT_EQ(handle->reply(), json({{"rooms", {{{"id", 1}, {"name", "Lobby"}}}}}));

        auto reply = push_request(handle->shared(), handle->join_ref(), handle->topic(), "set_state",
                                  {{"muted", true}, {"deafened", false}});
        ASSERT_TRUE(reply) << reply.error().to_string();
        EXPECT_TRUE(reply->ok);
        // nlohmann::json objects keep their keys sorted, so "deafened" is written before "muted"
        // whatever order they were given in.
        EXPECT_EQ(server.next_text(), R"(["1","3","server","set_state",{"deafened":false,"muted":true}])");

        ASSERT_TRUE(push_message(client.shared(), "1", "9", "server", "ping_me", json::array({1, "two"})));
        EXPECT_EQ(server.next_text(), R"(["1","9","server","ping_me",[1,"two"]])");
    }
    // Leaving the block drops the handle, which sends phx_leave with the next ref and unregisters
    // the topic.
    EXPECT_EQ(server.next_text(), R"(["1","4","server","phx_leave",{}])");
    EXPECT_FALSE(topic_registered(client, "server"));
}

// A string reason is quoted in the error. A numeric or null reason yields the plain "refused", and
// no refused topic stays registered.
TEST(Topics, RefusedJoinsNameTheReasonAndUnregisterTheTopic) {
    TestServer server(accepting(
        {}, {{"voice:1", {{"reason", "unmatched topic"}}}, {"voice:2", {{"reason", 42}}}, {"voice:3", nullptr}}));
    auto client = connect_to(server);
    const std::pair<std::string, std::string> cases[] = {
        {"voice:1", "could not join voice:1: unmatched topic"},
        {"voice:2", "could not join voice:2: refused"},
        {"voice:3", "could not join voice:3: refused"},
    };
    for (const auto& [topic, error] : cases) {
        auto handle = client.join_topic(topic, {{"name", "Ada"}});
        ASSERT_FALSE(handle) << topic;
        EXPECT_EQ(handle.error().to_string(), error);
        EXPECT_FALSE(topic_registered(client, topic));
    }
    EXPECT_TRUE(client.is_connected());
}

TEST(Topics, KeepsEventsThatArriveBeforeTheJoinReply) {
    // Every frame gets four answers: a topic event before the reply, an unmatched reply with no
    // ref, the real reply and a phx_error. The first must wait in the queue until the join
    // returns.
    TestServer server({.responder = [](const std::string& frame) {
        return std::vector<std::string>{
            R"([null,null,"voice:3","voice_state",{"7":{"metas":[]}}])",
            R"([null,null,"voice:3","phx_reply",{"status":"ok"}])",
            reply_to(frame, "ok", {{"session_id", 7}}),
            R"([null,null,"voice:3","phx_error",{}])",
        };
    }});
    auto client = connect_to(server);
    auto handle = client.join_topic("voice:3", {{"name", "Ada"}});
    ASSERT_TRUE(handle) << handle.error().to_string();
    EXPECT_EQ(handle->reply(), json({{"session_id", 7}}));
    auto first = handle->events().try_recv();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->event, "voice_state");
    EXPECT_EQ(first->payload, json({{"7", {{"metas", json::array()}}}}));
    // A reply never reaches a topic's queue; phx_error does.
    auto second = handle->events().recv_until(std::chrono::steady_clock::now() + 5s);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->event, "phx_error");
}

TEST(Topics, JoiningATopicAgainClosesTheEarlierQueue) {
    TestServer server(accepting());
    auto client = connect_to(server);
    auto earlier = client.join_topic("server", json::object());
    ASSERT_TRUE(earlier);
    auto later = client.join_topic("server", json::object());
    ASSERT_TRUE(later);
    // The second join of the same name closed the earlier handle's queue.
    EXPECT_EQ(earlier->events().try_recv().error(), base::RecvError::Closed);
    // Dropping the earlier handle removes the registration by name, so the
    // later handle hears nothing more.
    { auto gone = std::move(*earlier); }
    EXPECT_FALSE(topic_registered(client, "server"));
    // The later handle's queue is closed too, because its registration went with the earlier
    // handle.
    EXPECT_EQ(later->events().try_recv().error(), base::RecvError::Closed);
}

// With no responder, nothing is ever answered. wait_for(4500ms) shows the request has not given up
// before 4.5 s; get() then waits for the 5 s limit.
TEST(Topics, ARequestGivesUpAfterFiveSecondsAndItsLateReplyIsDropped) {
    TestServer server({});
    auto client = connect_to(server);
    auto request = std::async(std::launch::async, [&] {
        return push_request(client.shared(), "1", "server", "set_state", {{"muted", false}});
    });
    const auto frame = server.next_text();
    EXPECT_EQ(request.wait_for(4500ms), std::future_status::timeout);
    auto reply = request.get();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().to_string(), "no reply to set_state on server within 5s");
    {
        std::lock_guard lock(client.shared().pending_mutex);
        EXPECT_TRUE(client.shared().pending.empty());
    }

    // A reply to the ref the client already gave up on.
    server.send_text(reply_to(frame, "ok", json::object()));
    // The next request is answered as usual: the late reply changed nothing.
    auto next = std::async(std::launch::async, [&] {
        return push_request(client.shared(), "1", "server", "set_state", {{"muted", true}});
    });
    // An "error" status still counts as a reply: ok is false and the payload is kept, rather than
    // the call failing.
    server.send_text(reply_to(server.next_text(), "error", {{"why", "no"}}));
    auto answered = next.get();
    ASSERT_TRUE(answered) << answered.error().to_string();
    EXPECT_FALSE(answered->ok);
    EXPECT_EQ(answered->response, json({{"why", "no"}}));
    EXPECT_TRUE(client.is_connected());
}

TEST(Topics, AJoinThatGivesUpLeavesTheTopicAndIgnoresItsLateAnswers) {
    // The first join is answered only after the client has given up.
    std::atomic<int> joins{0};
    // joins++ == 0 leaves the first join unanswered; later joins get "ok" with session_id 2.
    TestServer server({.responder = [&joins](const std::string& frame) {
        if (event_of(frame) != "phx_join" || joins++ == 0) return std::vector<std::string>{};
        return std::vector<std::string>{reply_to(frame, "ok", {{"session_id", 2}})};
    }});
    auto client = connect_to(server);
    auto gave_up = client.join_topic("voice:1", {{"name", "Ada"}});
    ASSERT_FALSE(gave_up);
    EXPECT_EQ(gave_up.error().to_string(), "no reply to phx_join on voice:1 within 5s");
    const auto join = server.next_text();
    EXPECT_EQ(join, R"(["1","2","voice:1","phx_join",{"name":"Ada"}])");
    EXPECT_EQ(server.next_text(), R"(["1","3","voice:1","phx_leave",{}])");
    EXPECT_FALSE(topic_registered(client, "voice:1"));

    auto joined = client.join_topic("voice:1", {{"name", "Ada"}});
    ASSERT_TRUE(joined) << joined.error().to_string();
    // The given-up join used refs 1 and 2 and its leave used 3, so the next join takes join_ref 4.
    EXPECT_EQ(joined->join_ref(), "4");
    // The late reply and what the server says about the given-up join
    // reach nobody; the new join's own events do.
    server.send_text(reply_to(join, "ok", {{"session_id", 1}}));
    // This phx_close carries the given-up join's join_ref "1", so it must not close the new join's
    // queue; the voice_state under "4" is delivered.
    server.send_text(R"(["1","1","voice:1","phx_close",{}])");
    server.send_text(R"(["4",null,"voice:1","voice_state",{}])");
    auto event = joined->events().recv_until(std::chrono::steady_clock::now() + 5s);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->event, "voice_state");
    EXPECT_EQ(joined->reply(), json({{"session_id", 2}}));
    EXPECT_TRUE(client.is_connected());
}

TEST(Topics, TheServerClosingAnEarlierJoinOfTheTopicDoesNotEndTheLaterOne) {
    // As Phoenix servers do on a duplicate join: the earlier join is closed
    // under its own join_ref just before the later one is answered.
    std::atomic<int> joins{0};
    TestServer server({.responder = [&joins](const std::string& frame) {
        if (event_of(frame) != "phx_join") return std::vector<std::string>{};
        if (joins++ == 0) return std::vector<std::string>{reply_to(frame, "ok", json::object())};
        // On the second join, a phx_close under join_ref "1" is sent first, then the join reply
        // and an event. The later join must keep its queue: Empty, not Closed, proves it is still
        // open.
        return std::vector<std::string>{R"(["1","1","voice:1","phx_close",{}])", reply_to(frame, "ok", json::object()),
                                        R"([null,null,"voice:1","voice_diff",{}])"};
    }});
    auto client = connect_to(server);
    auto earlier = client.join_topic("voice:1", {{"name", "Ada"}});
    ASSERT_TRUE(earlier);
    auto later = client.join_topic("voice:1", {{"name", "Ada"}});
    ASSERT_TRUE(later);
    auto event = later->events().recv_until(std::chrono::steady_clock::now() + 5s);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->event, "voice_diff");
    EXPECT_EQ(later->events().try_recv().error(), base::RecvError::Empty);
}

TEST(Topics, ADeadConnectionFailsRequestsAndJoinsAtOnce) {
    TestServer server(accepting());
    auto client = connect_to(server);
    auto handle = client.join_topic("server", json::object());
    ASSERT_TRUE(handle);
    server.next_text();
    server.send_close();
    // After the server's Close, the client goes down and the topic queue closes.
    ASSERT_TRUE(wait_until_down(client));
    EXPECT_EQ(handle->events().recv_until(std::chrono::steady_clock::now() + 5s).error(), base::RecvError::Closed);

    const auto start = std::chrono::steady_clock::now();
    auto reply = push_request(handle->shared(), handle->join_ref(), handle->topic(), "set_state", json::object());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().to_string(), "the server connection is closed");
    auto joined = client.join_topic("voice:9", json::object());
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().to_string(), "the server connection is closed");
    // Both calls fail well under a second instead of waiting out the 5 s reply limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_FALSE(topic_registered(client, "voice:9"));
    std::lock_guard lock(client.shared().pending_mutex);
    EXPECT_TRUE(client.shared().pending.empty());
}

TEST(Topics, ShutdownWritesTheQueuedLeavesBeforeTheCloseFrame) {
    TestServer server(accepting());
    {
        auto client = connect_to(server);
        auto server_topic = client.join_topic("server", json::object());
        ASSERT_TRUE(server_topic);
        auto voice_topic = client.join_topic("voice:1", {{"name", "Ada"}});
        ASSERT_TRUE(voice_topic);
        // Dropped in reverse: the voice topic's handle, the server topic's, the client.
    }
    EXPECT_EQ(server.next_text(), R"(["1","2","server","phx_join",{}])");
    // The second join takes join_ref 3 and ref 4, so the leaves take refs 5 and 6.
    EXPECT_EQ(server.next_text(), R"(["3","4","voice:1","phx_join",{"name":"Ada"}])");
    EXPECT_EQ(server.next_text(), R"(["3","5","voice:1","phx_leave",{}])");
    EXPECT_EQ(server.next_text(), R"(["1","6","server","phx_leave",{}])");
    auto close = server.next_event();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->kind, ServerEvent::Kind::Close);
    // The client's Close frame carries no status code.
    EXPECT_EQ(close->text, "0");
}

TEST(Topics, ShutdownRecordsNoReasonAndEndsTheConnection) {
    TestServer server(accepting());
    // Held by a unique_ptr so the client can be destroyed while the handle still lives.
    auto client = std::make_unique<ControlClient>(connect_to(server));
    auto handle = client->join_topic("server", json::object());
    ASSERT_TRUE(handle);
    const auto& shared = handle->shared();
    // Destroying the client while the handle lives: the handle's shared state then reads
    // disconnected with no close reason, and its queue is closed.
    client.reset();
    EXPECT_FALSE(shared.connected);
    {
        std::lock_guard lock(shared.close_reason_mutex);
        EXPECT_EQ(shared.close_reason, std::nullopt);
    }
    EXPECT_EQ(handle->events().try_recv().error(), base::RecvError::Closed);
}

TEST(Topics, ConcurrentRequestsEachGetTheirOwnReply) {
    // Echoes each request's payload as its response.
    TestServer server({.responder = [](const std::string& frame) {
        // Uses the request payload (index 4) as the reply, so a reply delivered to the wrong
        // request shows up as a mismatch.
        return std::vector<std::string>{reply_to(frame, "ok", json::parse(frame)[4])};
    }});
    auto client = connect_to(server);
    // 4 threads × 25 requests = 100 requests in flight together on one topic.
    constexpr int kThreads = 4;
    constexpr int kRequests = 25;
    std::vector<std::future<std::vector<std::string>>> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.push_back(std::async(std::launch::async, [&client, t] {
            std::vector<std::string> problems;
            for (int i = 0; i < kRequests; ++i) {
                const json payload = {{"thread", t}, {"i", i}};
                auto reply = push_request(client.shared(), "1", "server", "echo", payload);
                if (!reply) {
                    problems.push_back(reply.error().to_string());
                } else if (reply->response != payload) {
                    problems.push_back(reply->response.dump());
                }
            }
            return problems;
        }));
    }
    // Each worker returns the errors and mismatched responses it met; any entry fails the test.
    for (auto& worker : workers) EXPECT_EQ(worker.get(), std::vector<std::string>{});
    std::set<std::string> refs;
    // Collects all 100 frames the server received; 100 distinct refs means no two requests shared
    // one.
    for (int i = 0; i < kThreads * kRequests; ++i) refs.insert(json::parse(server.next_text())[1].get<std::string>());
    EXPECT_EQ(refs.size(), std::size_t(kThreads * kRequests));
}

}  // namespace
}  // namespace zarvi::control
