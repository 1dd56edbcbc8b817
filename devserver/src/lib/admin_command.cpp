/*
 * Parses one admin command line into an AdminCommand. parse_admin_command takes the first word as
 * the command name and passes the rest to parse_line, which matches the name and reads its
 * arguments with take_word, parse_switch, parse_target and the number parsers. Words are split on
 * spaces, tabs, CR and LF. Any failure comes back as an error that with_context tags with the
 * command name. The udp command reads key=value items, each of which overwrites one field of a
 * single UdpFaultRates that starts from its defaults.
 */
#include "admin_command.hpp"

#include "parse_number.hpp"

namespace zarvi::devserver {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

// The first word of `text`, which is left holding the trimmed rest.
std::string_view take_word(std::string_view& text) {
    text = trim(text);
    std::size_t end = 0;
    while (end < text.size() && !is_space(text[end])) ++end;
    const auto word = text.substr(0, end);
    text = trim(text.substr(end));
    return word;
}

// The match is exact and case-sensitive. Callers pass the whole remaining text, so "on extra"
// fails rather than reading as on.
base::Result<bool> parse_switch(std::string_view word, std::string_view yes, std::string_view no) {
    if (word == yes) return true;
    if (word == no) return false;
    return base::fail("expected " + std::string(yes) + " or " + std::string(no));
}

base::Result<JoinTarget> parse_target(std::string_view word) {
    if (word == "server") return JoinTarget::Server;
    if (word == "voice") return JoinTarget::Voice;
    return base::fail("expected server or voice");
}

base::Result<double> parse_rate(std::string_view key, std::string_view text) {
    auto rate = parse_number<double>(key, text);
    // Both bounds are inclusive, so 0 and 1 pass. A text that does not parse keeps parse_number's
    // own error.
    if (rate && (*rate < 0 || *rate > 1)) return base::fail(std::string(key) + " must lie between 0 and 1");
    return rate;
}

base::Result<AdminCommand> parse_udp(std::string_view rest) {
    UdpFaultRates rates;
    // A key may repeat and the last value wins. Keys never given keep the defaults UdpFaultRates
    // starts with.
    while (!rest.empty()) {
        const auto item = take_word(rest);
        // Splits at the first '=', so "drop=" hands an empty value to the parser, and "a=b=c"
        // gives the key "a" and the value "b=c".
        const auto equals = item.find('=');
        if (equals == std::string_view::npos) return base::fail("expected key=value, got " + std::string(item));
        const auto key = item.substr(0, equals);
        const auto value = item.substr(equals + 1);
        base::Result<void> done;
        auto set_rate = [&](double& field) {
            auto rate = parse_rate(key, value);
            if (!rate) return base::Result<void>(std::unexpected(rate.error()));
            field = *rate;
            return base::Result<void>();
        };
        if (key == "drop") {
            done = set_rate(rates.drop);
        } else if (key == "delay") {
            done = set_rate(rates.delay);
        } else if (key == "reorder") {
            done = set_rate(rates.reorder);
        } else if (key == "duplicate") {
            done = set_rate(rates.duplicate);
        } else if (key == "delay-ms") {
            // delay-ms and seed return their own errors directly and leave done holding success,
            // so the check after the chain passes for them.
            auto ms = parse_number<std::uint32_t>(key, value);
            if (!ms) return std::unexpected(ms.error());
            rates.delay_amount = std::chrono::milliseconds(*ms);
        } else if (key == "seed") {
            auto seed = parse_number<std::uint64_t>(key, value);
            if (!seed) return std::unexpected(seed.error());
            rates.seed = *seed;
        } else {
            return base::fail("unknown udp setting " + std::string(key));
        }
        if (!done) return std::unexpected(done.error());
    }
    return SetUdpFaults{rates};
}

base::Result<AdminCommand> parse_line(std::string_view name, std::string_view rest) {
    // These three take nothing, and any trailing text is rejected before the name is matched.
    const bool bare = name == "close-sockets" || name == "drop-sockets" || name == "stats";
    if (bare && !rest.empty()) return base::fail("takes no arguments");
    if (name == "close-sockets") return CloseSockets{CloseKind::CloseFrame};
    if (name == "drop-sockets") return CloseSockets{CloseKind::Cut};
    if (name == "stats") return ShowStats{};
    if (name == "heartbeats") {
        auto on = parse_switch(rest, "on", "off");
        if (!on) return std::unexpected(on.error());
        return AnswerHeartbeats{*on};
    }
    if (name == "topic-error" || name == "topic-close") {
        const auto topic = take_word(rest);
        if (topic.empty() || !rest.empty()) return base::fail("expected one topic");
        return EndTopic{std::string(topic), name == "topic-error" ? "phx_error" : "phx_close"};
    }
    if (name == "refuse-joins" || name == "accept-joins") {
        auto target = parse_target(take_word(rest));
        if (!target) return std::unexpected(target.error());
        if (name == "accept-joins") {
            if (!rest.empty()) return base::fail("takes no reason");
            return SetJoinRefusal{*target, std::nullopt};
        }
        JoinRefusal refusal;
        // The reason is the whole trimmed rest, inner spaces included. With no text the refusal
        // keeps its default reason.
        if (!rest.empty()) refusal.reason = std::string(rest);
        return SetJoinRefusal{*target, refusal};
    }
    if (name == "set-state") {
        auto accept = parse_switch(rest, "accept", "refuse");
        if (!accept) return std::unexpected(accept.error());
        // The switch is inverted: "accept" yields false, meaning state replies are not refused.
        return SetStateReplies{!*accept};
    }
    if (name == "voice-bitrate") {
        const auto value = take_word(rest);
        if (value.empty() || !rest.empty()) return base::fail("expected one number or default");
        // "default" clears the override; any other word must parse as an unsigned kbps count.
        if (value == "default") return SetVoiceBitrate{std::nullopt};
        auto kbps = parse_number<std::uint64_t>("kbps", value);
        if (!kbps) return std::unexpected(kbps.error());
        return SetVoiceBitrate{*kbps};
    }
    if (name == "udp") return parse_udp(rest);
    return base::fail("unknown command");
}

}  // namespace

base::Result<AdminCommand> parse_admin_command(std::string_view line) {
    std::string_view rest = line;
    const auto name = take_word(rest);
    if (name.empty()) return base::fail("empty command");
    return with_context(parse_line(name, rest), std::string(name));
}

}  // namespace zarvi::devserver
