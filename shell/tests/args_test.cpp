/*
 * Tests how the shell reads command arguments and refuses unknown commands. It covers
 * describe_value's wording for each JSON value kind, required_arg and optional_arg with the
 * read_u64, read_bool and read_string readers, and what dispatch answers when the handler does not
 * take a command. Each error text joins the key, the command name and the reader's own message, so
 * the expected strings fix the exact wording a page receives.
 */
#include "zarvi/shell/args.hpp"

#include <gtest/gtest.h>

#include "zarvi/shell/app_handle.hpp"

namespace zarvi::shell {
namespace {

// Builds an invocation whose reply is thrown away; these tests check only the values that the
// readers return.
Invocation call(std::string command, const char* args_json) {
    return Invocation{std::move(command), Json::parse(args_json), Reply([](Reply::Answer) {})};
}

// Floating point values always show a fractional part, so 1e3 reads 1000.0. The largest 64-bit
// unsigned integer is printed in full, and strings keep their JSON escapes.
TEST(ReadArgs, ValueDescriptionsFollowTheSerdeForms) {
    struct Case {
        const char* json;
        const char* described;
    } cases[] = {
        {R"("3")", R"(string "3")"},
        {"-1", "integer `-1`"},
        {"18446744073709551615", "integer `18446744073709551615`"},
        {"1.0", "floating point `1.0`"},
        {"1e3", "floating point `1000.0`"},
        {"1.5", "floating point `1.5`"},
        {"true", "boolean `true`"},
        {"null", "null"},
        {"[1]", "sequence"},
        {"{}", "map"},
        {R"("a\"b")", R"(string "a\"b")"},
    };
    // Streaming the input names the failing case in the test output.
    for (const auto& c : cases) EXPECT_EQ(describe_value(Json::parse(c.json)), c.described) << c.json;
}

// Type and range failures are worded differently. 1.0 is an invalid type even though it is whole,
// and -1 is an integer with an invalid value. The largest 64-bit value still fits, and a missing
// key has a message of its own.
TEST(ReadArgs, RequiredU64) {
    struct Case {
        const char* args;
        std::expected<std::uint64_t, std::string> result;
    } cases[] = {
        {R"({"roomId": 7})", 7u},
        {R"({"roomId": 18446744073709551615})", 18446744073709551615u},
        {R"({"roomId": 1.0})",
         std::unexpected(
             "invalid args `roomId` for command `join_voice`: invalid type: floating point `1.0`, expected u64")},
        {R"({"roomId": -1})",
         std::unexpected("invalid args `roomId` for command `join_voice`: invalid value: integer `-1`, expected u64")},
        {R"({"roomId": "3"})",
         std::unexpected(R"(invalid args `roomId` for command `join_voice`: invalid type: string "3", expected u64)")},
        {R"({"roomId": null})",
         std::unexpected("invalid args `roomId` for command `join_voice`: invalid type: null, expected u64")},
        {R"({})", std::unexpected("invalid args `roomId` for command `join_voice`: command join_voice missing required "
                                  "key roomId")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(required_arg(call("join_voice", c.args), "roomId", read_u64), c.result) << c.args;
}

TEST(ReadArgs, BooleansAndOptionalStrings) {
    EXPECT_EQ(required_arg(call("set_voice_state", R"({"muted": true})"), "muted", read_bool), true);
    // An integer 0 is not read as false; booleans must be JSON booleans.
    EXPECT_EQ(required_arg(call("set_voice_state", R"({"muted": 0})"), "muted", read_bool).error(),
              "invalid args `muted` for command `set_voice_state`: invalid type: integer `0`, expected a boolean");

    using Optional = std::expected<std::optional<std::string>, std::string>;
    // Strings are kept exactly as given, surrounding spaces included, and an empty string is a
    // value, not an absence.
    EXPECT_EQ(optional_arg(call("set_audio_devices", R"({"input": " Mic "})"), "input", read_string),
              Optional(" Mic "));
    EXPECT_EQ(optional_arg(call("set_audio_devices", R"({"input": ""})"), "input", read_string), Optional(""));
    // A null value and an absent key both give an empty optional; only a wrong type is an error.
    EXPECT_EQ(optional_arg(call("set_audio_devices", R"({"input": null})"), "input", read_string),
              Optional(std::nullopt));
    EXPECT_EQ(optional_arg(call("set_audio_devices", R"({})"), "input", read_string), Optional(std::nullopt));
    EXPECT_EQ(optional_arg(call("set_audio_devices", R"({"input": 5})"), "input", read_string).error(),
              "invalid args `input` for command `set_audio_devices`: invalid type: integer `5`, expected a string");
}

// An array where an object is expected counts as a missing key, not as a type error.
TEST(ReadArgs, ArgumentsThatAreNoObjectLackEveryKey) {
    EXPECT_EQ(required_arg(call("connect", "[1, 2]"), "server", read_string).error(),
              "invalid args `server` for command `connect`: command connect missing required key server");
}

// The command differs from the handled name only in case, so matching is exact. The handler's
// false becomes a "not found" answer.
TEST(Dispatch, UnknownNamesAreRefusedByTheShell) {
    // A host that does nothing; the test only watches the reply.
    struct NoHost : AppHandle {
        void emit(std::string_view, std::string_view) const override {}
        void spawn(std::function<void()>) const override {}
        void spawn_blocking(std::function<void()>) const override {}
    } host;
    std::optional<Reply::Answer> answer;
    const InvokeHandler handler = [](const AppHandle&, Invocation& c) { return c.command == "get_state"; };
    // The reply callback keeps the answer, so the test can check that dispatch answered at all.
    dispatch(handler, host, Invocation{"Get_state", Json::object(), Reply([&](Reply::Answer a) { answer = a; })});
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, Reply::Answer(std::unexpected("Command Get_state not found")));
}

}  // namespace
}  // namespace zarvi::shell
