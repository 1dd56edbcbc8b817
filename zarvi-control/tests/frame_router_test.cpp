/*
 * These tests check route_text, which parses one text as a five-element array of join_ref, ref,
 * topic, event and payload. A "phx_reply" frame goes to the waiter stored in
 * ControlShared::pending under its ref, and that entry is removed. Any other event goes to the
 * channel of its topic's current join, unless its join_ref names an earlier join of that topic. A
 * text that is not a well-formed frame is dropped without touching any waiter or queue. The
 * fixture builds the shared state through register_topic and stores waiters in pending directly,
 * so each test can read what route_text delivered.
 */
#include "lib/frame_router.hpp"

#include <gtest/gtest.h>

namespace zarvi::control {
namespace {

using nlohmann::json;

// A connection's shared state with one joined topic, "server", joined with
// join_ref "4" after an earlier join of it with "2"; "voice:1" was joined
// with "3" and left.
class FrameRouterTest : public ::testing::Test {
protected:
    // The senders registered for joins "2" and "3" come from channels whose receivers are dropped
    // at once; only the receiver for the current join "4" is kept in events_.
    FrameRouterTest() : shared_(base::make_channel<std::string>().first) {
        shared_.register_topic("server", "2", base::make_channel<ChannelEvent>().first);
        shared_.register_topic("voice:1", "3", base::make_channel<ChannelEvent>().first);
        // Erasing "voice:1" from topics only removes the topic; its join "3" stays known, which
        // the "a join of another topic" case relies on.
        shared_.topics.erase("voice:1");
        auto [sender, receiver] = base::make_channel<ChannelEvent>();
        shared_.register_topic("server", "4", std::move(sender));
        events_.emplace(std::move(receiver));
    }

    // Stores the sending half in pending under `ref` and returns the receiving half; a routed
    // reply with that ref is sent through it, and its entry is removed.
    base::ReplyReceiver<ControlReply> wait_for(const std::string& ref) {
        auto [waiter, reply] = base::make_reply_channel<ControlReply>();
        shared_.pending.emplace(ref, std::move(waiter));
        return std::move(reply);
    }

    base::Receiver<ChannelEvent>& events() { return *events_; }

    ControlShared shared_;
    std::optional<base::Receiver<ChannelEvent>> events_;
};

// A frame whose payload nests `depth` arrays, so `depth` + 1 levels in all.
std::string nested_payload(std::size_t depth) {
    // For depth 2 this gives [null,null,"server","deep",[[]]], so the frame array adds one level;
    // kMaxFrameDepth - 1 still routes, while kMaxFrameDepth is dropped.
    return R"([null,null,"server","deep",)" + std::string(depth, '[') + std::string(depth, ']') + "]";
}

// A frame whose payload is an array of `count` empty objects.
std::string frame_of_objects(std::size_t count) {
    // For a count of 3 this gives [null,null,"server","bulk",[{},{},{}]].
    std::string text = R"([null,null,"server","bulk",[)";
    for (std::size_t i = 0; i < count; ++i) text += i == 0 ? "{}" : ",{}";
    return text + "]]";
}

TEST_F(FrameRouterTest, DropsTextsThatAreNotAFrame) {
    auto reply = wait_for("5");
    // The texts cover non-JSON input, an object, frames with four or six elements, a topic or
    // event that is not a string, a reply whose ref is a number, trailing text after the array, an
    // invalid UTF-8 byte, and depths at and above the limit.
    const std::string texts[] = {
        "",
        "not json",
        R"({"topic":"server"})",
        R"(["1","5","server","phx_reply"])",
        R"(["1","5","server","phx_reply",{"status":"ok"},6])",
        R"(["1","5",7,"phx_reply",{"status":"ok"}])",
        R"(["1","5","server",8,{"status":"ok"}])",
        R"([null,5,"server","phx_reply",{"status":"ok"}])",
        R"([null,null,"server","voice_state"])",
        R"([null,null,"server","voice_state",{},{}])",
        R"([null,null,"server","voice_state",{}] trailing)",
        "[null,null,\"server\",\"voice_state\",{\"a\":\"\xFF\"}]",
        nested_payload(kMaxFrameDepth),
        nested_payload(kMaxFrameDepth + 1),
    };
    for (const auto& text : texts) route_text(shared_, text);
    EXPECT_EQ(reply.try_recv().error(), base::RecvError::Empty);
    // The waiter for "5" is still stored even though several malformed replies carried that ref.
    EXPECT_TRUE(shared_.pending.contains("5"));
    EXPECT_EQ(events().try_recv().error(), base::RecvError::Empty);
}

// Only the exact string "ok" in "status" counts as success; "response" is passed on when present
// and is null otherwise, and a payload that is not an object yields a failure with a null
// response.
TEST_F(FrameRouterTest, HandsAReplyToTheRequestOfItsRef) {
    struct Case {
        std::string payload;
        bool ok;
        json response;
    } cases[] = {
        {R"({"status":"ok","response":{"rooms":[]}})", true, {{"rooms", json::array()}}},
        {R"({"status":"ok"})", true, nullptr},
        {R"({"status":"error","response":{"reason":"unmatched topic"}})", false, {{"reason", "unmatched topic"}}},
        {R"({"status":"OK","response":1})", false, 1},
        {R"({"status":true})", false, nullptr},
        {R"({"response":"x"})", false, "x"},
        {R"("ok")", false, nullptr},
        {"null", false, nullptr},
    };
    // Each case uses a fresh ref, so a reply left over from one case cannot satisfy the next.
    int ref = 100;
    for (const auto& c : cases) {
        const std::string ref_text = std::to_string(ref++);
        auto reply = wait_for(ref_text);
        // The reply's topic is not compared with anything.
        route_text(shared_, R"(["4",")" + ref_text + R"(","elsewhere","phx_reply",)" + c.payload + "]");
        auto got = reply.try_recv();
        ASSERT_TRUE(got) << c.payload;
        EXPECT_EQ(got->ok, c.ok) << c.payload;
        EXPECT_EQ(got->response, c.response) << c.payload;
        EXPECT_FALSE(shared_.pending.contains(ref_text));
    }
    EXPECT_EQ(events().try_recv().error(), base::RecvError::Empty);
}

// A reply is matched by its ref alone; an event is dropped only when its
// join_ref is a string naming an earlier join of its own topic.
TEST_F(FrameRouterTest, LooksAtAJoinRefOnlyToDropEventsOfAnEarlierJoin) {
    struct Case {
        const char* what;
        // Position 0 and its comma; empty for a frame without it.
        std::string join_ref;
        bool reply_taken;
        bool event_taken;
    } cases[] = {
        {"a string of this join", R"("4",)", true, true},
        {"a string of an earlier join of the topic", R"("2",)", true, false},
        {"a string of a join of another topic", R"("3",)", true, true},
        {"a string of no join", R"("51",)", true, true},
        {"an empty string", R"("",)", true, true},
        {"a number", "4,", true, true},
        {"another number", "1,", true, true},
        {"null", "null,", true, true},
        {"an object", "{},", true, true},
        // Four elements are no frame at all.
        {"missing", "", false, false},
    };
    int ref = 100;
    for (const auto& c : cases) {
        const std::string ref_text = std::to_string(ref++);
        auto reply = wait_for(ref_text);
        // Replies are checked with every kind of join_ref; only the four-element "missing" frame
        // leaves the waiter in place.
        route_text(shared_, "[" + c.join_ref + R"(")" + ref_text + R"(","server","phx_reply",{"status":"ok"}])");
        EXPECT_EQ(reply.try_recv().has_value(), c.reply_taken) << c.what;
        EXPECT_EQ(shared_.pending.contains(ref_text), !c.reply_taken) << c.what;

        // The event reuses the same join_ref with ref "9", for which no waiter exists, so only the
        // event path is exercised.
        route_text(shared_, "[" + c.join_ref + R"("9","server","voice_diff",{}])");
        auto event = events().try_recv();
        EXPECT_EQ(event.has_value(), c.event_taken) << c.what;
        if (event) {
            EXPECT_EQ(event->event, "voice_diff") << c.what;
        }
    }
}

// The joins "2" and "4" from the fixture, then kRememberedJoins more starting at "10", and then
// "99" are registered for "server", so the oldest, "2", is pushed out of memory while "25" is
// still held.
TEST_F(FrameRouterTest, RemembersABoundedNumberOfEarlierJoins) {
    for (int join = 10; join < 10 + int(kRememberedJoins); ++join) {
        shared_.register_topic("server", std::to_string(join), base::make_channel<ChannelEvent>().first);
    }
    auto [sender, receiver] = base::make_channel<ChannelEvent>();
    shared_.register_topic("server", "99", std::move(sender));
    route_text(shared_, R"(["2","9","server","voice_diff",{}])");
    route_text(shared_, R"(["25","9","server","voice_diff",{}])");
    route_text(shared_, R"(["99","9","server","voice_diff",{}])");
    EXPECT_TRUE(receiver.try_recv()) << "a join too long ago is forgotten";
    EXPECT_TRUE(receiver.try_recv()) << "the current join";
    EXPECT_EQ(receiver.try_recv().error(), base::RecvError::Empty) << "a remembered earlier join";
    // The list of joins for "server" stays capped at kRememberedJoins entries however many joins
    // are registered.
    EXPECT_EQ(shared_.joins_by_topic.at("server").size(), kRememberedJoins);
}

TEST_F(FrameRouterTest, RoutesLargeFrames) {
    // Each one parsed in one pass: with the depth checked by the parser's
    // callback, a frame of 100 000 objects took seconds.
    for (const std::size_t count : {10'000u, 100'000u, 1'000'000u}) {
        route_text(shared_, frame_of_objects(count));
        auto got = events().try_recv();
        ASSERT_TRUE(got) << count;
        ASSERT_TRUE(got->payload.is_array());
        // A payload size equal to `count` shows the whole array was parsed, not cut short.
        EXPECT_EQ(got->payload.size(), count);
    }
}

TEST_F(FrameRouterTest, DropsRepliesNobodyWaitsFor) {
    {
        // The request gave up: its waiter is gone, its entry still there.
        auto gone = wait_for("8");
    }
    route_text(shared_, R"(["4","8","server","phx_reply",{"status":"ok"}])");
    route_text(shared_, R"(["4","9","server","phx_reply",{"status":"ok"}])");
    // Reply "8" removes its entry even though no one receives it; reply "9" matches no entry and
    // is discarded, and neither reply reaches the event queue.
    EXPECT_TRUE(shared_.pending.empty());
    EXPECT_EQ(events().try_recv().error(), base::RecvError::Empty);
}

TEST_F(FrameRouterTest, PutsOtherEventsIntoTheirTopicsQueueInOrder) {
    route_text(shared_, R"([null,null,"server","voice_state",{"1":{"metas":[]}}])");
    // The topic "voice:3" has no registration, so this event is dropped even though its join_ref
    // "4" is current for "server".
    route_text(shared_, R"(["4","77","voice:3","voice_state",{}])");
    // A numeric or null ref does not stop an event from being routed; phx_error and phx_close are
    // queued like any other event.
    route_text(shared_, R"(["4",6,"server","phx_error",[1,2]])");
    route_text(shared_, R"(["4",null,"server","phx_close","bye"])");
    route_text(shared_, nested_payload(kMaxFrameDepth - 1));
    const std::pair<std::string, json> expected[] = {
        {"voice_state", {{"1", {{"metas", json::array()}}}}},
        {"phx_error", {1, 2}},
        {"phx_close", "bye"},
    };
    for (const auto& [event, payload] : expected) {
        auto got = events().try_recv();
        ASSERT_TRUE(got) << event;
        EXPECT_EQ(got->event, event);
        EXPECT_EQ(got->payload, payload);
    }
    auto deep = events().try_recv();
    ASSERT_TRUE(deep);
    EXPECT_EQ(deep->event, "deep");
    EXPECT_EQ(events().try_recv().error(), base::RecvError::Empty);
}

}  // namespace
}  // namespace zarvi::control
