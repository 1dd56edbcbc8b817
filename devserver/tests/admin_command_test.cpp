/*
 * Exercises parse_admin_command. One test parses a line for each admin switch and checks the
 * fields of the variant alternative it yields. The other feeds malformed lines and compares the
 * exact error text, which has the form "command: detail".
 */
#include "lib/admin_command.hpp"

#include <gtest/gtest.h>

namespace zarvi::devserver {
namespace {

TEST(AdminCommand, ParsesEverySwitch) {
    // On a parse failure the expectation reports the error and ShowStats is returned, so the
    // std::get that follows throws and the test fails there instead of reading a wrong
    // alternative.
    auto as = [](std::string_view line) {
        auto command = parse_admin_command(line);
        EXPECT_TRUE(command) << line << ": " << (command ? "" : command.error().to_string());
        return command.value_or(ShowStats{});
    };
    EXPECT_EQ(std::get<CloseSockets>(as("close-sockets")).kind, CloseKind::CloseFrame);
    // Leading spaces and a trailing carriage return are tolerated.
    EXPECT_EQ(std::get<CloseSockets>(as("  drop-sockets\r")).kind, CloseKind::Cut);
    EXPECT_FALSE(std::get<AnswerHeartbeats>(as("heartbeats off")).answer);
    EXPECT_TRUE(std::get<AnswerHeartbeats>(as("heartbeats on")).answer);
    const auto error = std::get<EndTopic>(as("topic-error voice:3"));
    EXPECT_EQ(error.topic, "voice:3");
    EXPECT_EQ(error.event, "phx_error");
    EXPECT_EQ(std::get<EndTopic>(as("topic-close server")).event, "phx_close");

    // The reason keeps its inner spacing but loses the trailing space.
    const auto with_reason = std::get<SetJoinRefusal>(as("refuse-joins voice  room is  full "));
    EXPECT_EQ(with_reason.target, JoinTarget::Voice);
    ASSERT_TRUE(with_reason.refusal);
    EXPECT_EQ(with_reason.refusal->reason, "room is  full");
    // A refusal without a reason still sets refusal; only its reason is empty.
    const auto without_reason = std::get<SetJoinRefusal>(as("refuse-joins server"));
    EXPECT_EQ(without_reason.target, JoinTarget::Server);
    ASSERT_TRUE(without_reason.refusal);
    EXPECT_FALSE(without_reason.refusal->reason);
    EXPECT_FALSE(std::get<SetJoinRefusal>(as("accept-joins server")).refusal);

    EXPECT_TRUE(std::get<SetStateReplies>(as("set-state refuse")).refuse);
    EXPECT_FALSE(std::get<SetStateReplies>(as("set-state accept")).refuse);
    EXPECT_EQ(std::get<SetVoiceBitrate>(as("voice-bitrate 0")).kbps, 0u);
    // 4294967296 is one more than the largest 32-bit value, so kbps has to hold wider values.
    EXPECT_EQ(std::get<SetVoiceBitrate>(as("voice-bitrate 4294967296")).kbps, 4294967296u);
    // The word default clears the override, leaving an empty optional.
    EXPECT_FALSE(std::get<SetVoiceBitrate>(as("voice-bitrate default")).kbps);
    EXPECT_TRUE(std::holds_alternative<ShowStats>(as("stats")));

    const auto udp =
        std::get<SetUdpFaults>(as("udp drop=0.25 delay=0.5 delay-ms=80 reorder=1 duplicate=0 seed=9")).rates;
    EXPECT_EQ(udp.drop, 0.25);
    EXPECT_EQ(udp.delay, 0.5);
    EXPECT_EQ(udp.delay_amount, std::chrono::milliseconds(80));
    EXPECT_EQ(udp.reorder, 1.0);
    EXPECT_EQ(udp.duplicate, 0.0);
    EXPECT_EQ(udp.seed, 9u);
    // A bare udp line resets every rate to zero.
    const auto cleared = std::get<SetUdpFaults>(as("udp")).rates;
    EXPECT_EQ(cleared.drop + cleared.delay + cleared.reorder + cleared.duplicate, 0.0);
}

TEST(AdminCommand, RefusesMalformedLines) {
    const struct {
        const char* line;
        const char* error;
    } cases[] = {
        {" ", "empty command"},
        {"reboot", "reboot: unknown command"},
        {"close-sockets now", "close-sockets: takes no arguments"},
        {"heartbeats maybe", "heartbeats: expected on or off"},
        {"topic-error", "topic-error: expected one topic"},
        {"topic-close a b", "topic-close: expected one topic"},
        {"refuse-joins lobby", "refuse-joins: expected server or voice"},
        {"accept-joins voice please", "accept-joins: takes no reason"},
        {"set-state maybe", "set-state: expected accept or refuse"},
        {"voice-bitrate", "voice-bitrate: expected one number or default"},
        {"voice-bitrate 64 kbps", "voice-bitrate: expected one number or default"},
        {"voice-bitrate -1", "voice-bitrate: bad value for kbps: -1"},
        {"udp drop=1.5", "udp: drop must lie between 0 and 1"},
        {"udp drop=-0.1", "udp: drop must lie between 0 and 1"},
        {"udp drop=half", "udp: bad value for drop: half"},
        {"udp delay-ms=-5", "udp: bad value for delay-ms: -5"},
        {"udp jitter=0.1", "udp: unknown udp setting jitter"},
        {"udp drop", "udp: expected key=value, got drop"},
    };
    // Every case must fail, and its message must match word for word.
    for (const auto& c : cases) {
        const auto command = parse_admin_command(c.line);
        ASSERT_FALSE(command) << c.line;
        EXPECT_EQ(command.error().to_string(), c.error) << c.line;
    }
}

}  // namespace
}  // namespace zarvi::devserver
