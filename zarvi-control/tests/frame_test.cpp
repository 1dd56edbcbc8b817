#include "lib/frame.hpp"

#include <gtest/gtest.h>

namespace zarvi::control {
namespace {

using nlohmann::json;

TEST(FrameText, IsCompactWithKeysInByteOrder) {
    struct Case {
        std::optional<std::string_view> join_ref;
        std::string_view ref, topic, event;
        json payload;
        std::string text;
    } cases[] = {
        {std::nullopt, "1", "phoenix", "heartbeat", json::object(), R"([null,"1","phoenix","heartbeat",{}])"},
        {"3",
         "4",
         "voice:7",
         "phx_join",
         {{"name", "Ada Lovelace"}},
         R"(["3","4","voice:7","phx_join",{"name":"Ada Lovelace"}])"},
        {"1",
         "12",
         "voice:7",
         "set_state",
         {{"muted", true}, {"deafened", false}},
         R"(["1","12","voice:7","set_state",{"deafened":false,"muted":true}])"},
        // Capitals sort before small letters, and multi-byte UTF-8 after both.
        {"1",
         "2",
         "t",
         "e",
         {{"b", 1}, {"B", 2}, {"\xC3\xA9", nullptr}, {"a", {{"z", true}, {"y", {1.5, "x"}}}}},
         "[\"1\",\"2\",\"t\",\"e\",{\"B\":2,\"a\":{\"y\":[1.5,\"x\"],\"z\":true},\"b\":1,\"\xC3\xA9\":null}]"},
    };
    for (const auto& c : cases) EXPECT_EQ(frame_text(c.join_ref, c.ref, c.topic, c.event, c.payload), c.text);
}

TEST(FrameText, ReplacesBytesThatAreNotUtf8) {
    const json payload = {{"name",
                           "Ad\xFF"
                           "a"}};
    EXPECT_EQ(frame_text("1", "2", "voice:\xC3", "phx_join", payload),
              "[\"1\",\"2\",\"voice:\xEF\xBF\xBD\",\"phx_join\",{\"name\":\"Ad\xEF\xBF\xBD"
              "a\"}]");
}

}  // namespace
}  // namespace zarvi::control
