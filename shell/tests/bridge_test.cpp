/*
 * Tests the text forms that pass between the page and the shell. parse_bridge_message turns a
 * message into a call only when it is a JSON object with the exact key and a string command.
 * answer_envelope wraps a result as an ok or error JSON object, and event_delivery_script builds
 * the script that hands an event to page listeners. module_command splits "plugin:module|command"
 * names into their two parts.
 */
#include "bridge.hpp"

#include <gtest/gtest.h>

namespace zarvi::shell::webkit {
namespace {

// 32 characters long; the cases below change its last character or cut it to 16.
constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";

// A key off by one character, a short, missing or non-string key, a non-string or missing command,
// a top-level array, cut-off or empty text, and an invalid UTF-8 byte all give no call.
TEST(Bridge, OnlyWellFormedMessagesWithTheKeyAreCalls) {
    struct Case {
        std::string message;
        bool call;
        const char* command;
        const char* args;
    } cases[] = {
        {R"({"key":"0123456789abcdef0123456789abcdef","command":"get_state","args":{}})", true, "get_state", "{}"},
        {R"({"key":"0123456789abcdef0123456789abcdef","command":"connect","args":{"server":"s","name":"n"}})", true,
         "connect", R"({"name":"n","server":"s"})"},
        // Arguments the page leaves out are an empty object; others reach the readers as they are.
        {R"({"key":"0123456789abcdef0123456789abcdef","command":"leave_voice"})", true, "leave_voice", "{}"},
        {R"({"key":"0123456789abcdef0123456789abcdef","command":"join_voice","args":[1]})", true, "join_voice", "[1]"},
        {R"({"key":"0123456789abcdef0123456789abcdee","command":"get_state","args":{}})", false, "", ""},
        {R"({"key":"0123456789abcdef","command":"get_state","args":{}})", false, "", ""},
        {R"({"command":"get_state","args":{}})", false, "", ""},
        {R"({"key":7,"command":"get_state"})", false, "", ""},
        {R"({"key":"0123456789abcdef0123456789abcdef","command":7})", false, "", ""},
        {R"({"key":"0123456789abcdef0123456789abcdef"})", false, "", ""},
        {R"(["0123456789abcdef0123456789abcdef","get_state"])", false, "", ""},
        {"{\"key\":", false, "", ""},
        {"", false, "", ""},
        {std::string("{\"key\":\"\xff\"}"), false, "", ""},
    };
    for (const auto& c : cases) {
        const auto call = parse_bridge_message(c.message, kKey);
        // ASSERT stops at the first case parsed the wrong way, before its fields are read.
        ASSERT_EQ(call.has_value(), c.call) << c.message;
        if (!call) continue;
        EXPECT_EQ(call->command, c.command);
        // Arguments are compared as parsed JSON, so key order does not matter, as the connect case
        // shows.
        EXPECT_EQ(call->args, Json::parse(c.args)) << c.message;
    }
}

TEST(Bridge, AnswersSettleThePromise) {
    EXPECT_EQ(answer_envelope(std::string("null")), R"({"ok":null})");
    // The ok payload keeps its key order, b before a, exactly as given.
    EXPECT_EQ(answer_envelope(std::string(R"({"b":1,"a":2})")), R"({"ok":{"b":1,"a":2}})");
    EXPECT_EQ(answer_envelope(std::unexpected(std::string("Command x not found"))),
              R"({"error":"Command x not found"})");
    // Error text becomes a JSON string, and an invalid byte turns into U+FFFD, so the envelope
    // stays valid UTF-8.
    EXPECT_EQ(answer_envelope(std::unexpected(std::string("bad \xff byte"))), "{\"error\":\"bad \xEF\xBF\xBD byte\"}");
}

TEST(Bridge, EventPayloadsReachThePageAsOneStringLiteral) {
    // Listener ids become a JSON array. The payload is escaped once more as a string literal, so
    // an inner \" reads \\\" in the script.
    const std::uint64_t ids[] = {3, 9};
    EXPECT_EQ(event_delivery_script(ids, R"({"s":"a\"b"})"),
              R"(window.__ZARVI__.__deliver([3,9],"{\"s\":\"a\\\"b\"}");)");
}

// The "plugin:" prefix is matched case-sensitively, and a "|" must follow the module name;
// otherwise the name is not a module command.
TEST(Bridge, ModuleCommandNames) {
    struct Case {
        const char* name;
        bool module;
        const char* module_name;
        const char* command;
    } cases[] = {
        {"plugin:event|listen", true, "event", "listen"},
        {"plugin:opener|open_url", true, "opener", "open_url"},
        {"plugin:opener", false, "", ""},
        {"get_state", false, "", ""},
        {"Plugin:event|listen", false, "", ""},
    };
    for (const auto& c : cases) {
        const auto command = module_command(c.name);
        ASSERT_EQ(command.has_value(), c.module) << c.name;
        if (!command) continue;
        EXPECT_EQ(command->module, c.module_name);
        EXPECT_EQ(command->command, c.command);
    }
}

}  // namespace
}  // namespace zarvi::shell::webkit
