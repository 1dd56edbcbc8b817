/*
 * Checks how a voice join reply is read, how its bitrate becomes bits per second and how the relay
 * address is derived from the server address. reply_with starts from one good reply and changes a
 * single key, so each table row isolates one field. The rows pin the exact error texts, the
 * accepted ranges, the default bitrate and the order in which keys are examined.
 */
#include "client/voice_reply.hpp"

#include <gtest/gtest.h>

namespace zarvi::app {
namespace {

using shell::Json;

// 64 hex digits, read as the 32 bytes that ReadsAGoodReply samples at positions 0, 10 and 31.
const std::string kSecret = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// A good reply with one key replaced (or removed, for a null value).
Json reply_with(const std::string& key, const std::optional<std::string>& value_text) {
    Json reply = {{"session_id", 7}, {"secret_hex", kSecret}, {"udp_port", 40000}, {"bitrate_kbps", 48}};
    if (value_text) {
        reply[key] = Json::parse(*value_text);
    } else {
        reply.erase(key);
    }
    // Dumping and parsing again gives the numbers the types a parser gives them, such as unsigned
    // for 40000, instead of the signed ones built from C++ literals, so the reader sees what a
    // reply read from text would hold.
    return Json::parse(reply.dump());  // integers as a parser reads them
}

TEST(VoiceJoinReply, ReadsAGoodReply) {
    // A key the reader does not know is ignored.
    const auto reply = read_voice_join_reply(reply_with("other", "\"ignored\""));
    ASSERT_TRUE(reply) << reply.error().to_string();
    EXPECT_EQ(reply->session_id, 7u);
    EXPECT_EQ(reply->udp_port, 40000);
    EXPECT_EQ(reply->bitrate_kbps, 48u);
    EXPECT_EQ(reply->secret[0], 0x00);
    EXPECT_EQ(reply->secret[10], 0xaa);
    EXPECT_EQ(reply->secret[31], 0xff);
}

// 4294967296 is one past the largest uint32; a secret must be exactly 64 hex digits, so 63, 66, a
// 'g' or a number all fail; the bitrate bound 2147483 kbps is 2147483000 bps, the largest multiple
// of 1000 below 2^31.
TEST(VoiceJoinReply, RefusesUnusableKeys) {
    struct Case {
        const char* key;
        std::optional<std::string> value;
        const char* error;
    } cases[] = {
        {"session_id", "4294967296", "join reply has no session_id"},
        {"session_id", "-1", "join reply has no session_id"},
        {"session_id", "5.0", "join reply has no session_id"},
        {"session_id", "\"5\"", "join reply has no session_id"},
        {"session_id", std::nullopt, "join reply has no session_id"},
        {"secret_hex", '"' + kSecret.substr(1) + '"', "join reply has a malformed secret"},
        {"secret_hex", '"' + kSecret + "00\"", "join reply has a malformed secret"},
        {"secret_hex", '"' + kSecret.substr(1) + "g\"", "join reply has a malformed secret"},
        {"secret_hex", "42", "join reply has a malformed secret"},
        {"secret_hex", std::nullopt, "join reply has a malformed secret"},
        {"udp_port", "65536", "join reply has no udp_port"},
        {"udp_port", "-5", "join reply has no udp_port"},
        {"udp_port", "4e4", "join reply has no udp_port"},
        {"udp_port", std::nullopt, "join reply has no udp_port"},
        {"bitrate_kbps", "0", "join reply has an unusable bitrate_kbps of 0 (expected 1 to 2147483)"},
        {"bitrate_kbps", "2147484", "join reply has an unusable bitrate_kbps of 2147484 (expected 1 to 2147483)"},
        {"bitrate_kbps", "4294967295", "join reply has an unusable bitrate_kbps of 4294967295 (expected 1 to 2147483)"},
    };
    for (const auto& c : cases) {
        const auto reply = read_voice_join_reply(reply_with(c.key, c.value));
        // ASSERT stops at the first case the reader accepts, since reply.error() would not hold an
        // error then.
        ASSERT_FALSE(reply) << c.key << " " << c.value.value_or("(missing)");
        EXPECT_EQ(reply.error().to_string(), c.error) << c.key << " " << c.value.value_or("(missing)");
    }
}

TEST(VoiceJoinReply, ReadsTheKeysInOrder) {
    // Both keys here are bad as well, yet the error names session_id: it is checked first, and
    // input that is not an object fails at that same check.
    const Json nothing = Json::parse(R"({"secret_hex": 1, "udp_port": -1})");
    EXPECT_EQ(read_voice_join_reply(nothing).error().to_string(), "join reply has no session_id");
    for (const char* text : {"null", "[7]", "\"session_id\""}) {
        EXPECT_EQ(read_voice_join_reply(Json::parse(text)).error().to_string(), "join reply has no session_id") << text;
    }
}

// A bitrate that is missing, fractional, a string, negative or beyond uint32 falls back to 64,
// while 4294967295 in RefusesUnusableKeys fits uint32 and is refused as out of range.
TEST(VoiceJoinReply, AcceptsEdgeValues) {
    struct Case {
        const char* key;
        std::optional<std::string> value;
        std::uint32_t session_id;
        std::uint32_t bitrate_kbps;
    } cases[] = {
        {"session_id", "4294967295", 4294967295u, 48},
        {"session_id", "0", 0, 48},
        {"secret_hex", '"' + std::string(64, 'F') + '"', 7, 48},
        {"bitrate_kbps", std::nullopt, 7, 64},
        {"bitrate_kbps", "48.5", 7, 64},
        {"bitrate_kbps", "\"32\"", 7, 64},
        {"bitrate_kbps", "-32", 7, 64},
        {"bitrate_kbps", "4294967296", 7, 64},
        {"bitrate_kbps", "32", 7, 32},
        {"bitrate_kbps", "1", 7, 1},
        {"bitrate_kbps", "2147483", 7, 2147483},
    };
    for (const auto& c : cases) {
        const auto reply = read_voice_join_reply(reply_with(c.key, c.value));
        ASSERT_TRUE(reply) << c.key << " " << c.value.value_or("(missing)") << ": " << reply.error().to_string();
        EXPECT_EQ(reply->session_id, c.session_id) << c.key;
        EXPECT_EQ(reply->bitrate_kbps, c.bitrate_kbps) << c.key << " " << c.value.value_or("(missing)");
    }
    // Upper-case hex digits decode like lower-case ones.
    const auto upper = read_voice_join_reply(reply_with("secret_hex", '"' + std::string(64, 'F') + '"'));
    EXPECT_EQ(upper->secret[0], 0xff);
}

TEST(VoiceJoinReply, TheBitrateIsInBitsPerSecondAndSaturates) {
    // 4294967 kbps is 4294967000 bps, still within uint32; 4294968 would be 4294968000, over
    // 4294967295, so the result is clamped at 4294967295.
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {
        {0, 0}, {32, 32000}, {64, 64000}, {4294967, 4294967000u}, {4294968, 4294967295u}, {4294967295u, 4294967295u}};
    for (const auto& [kbps, bps] : cases) EXPECT_EQ(bitrate_bps(kbps), bps) << kbps;
}

// The scheme, path, query and fragment are dropped and the port replaced; IPv6 brackets stay, only
// the first "://" marks a scheme, and errors quote the input, so an empty one gives " has no
// host".
TEST(RelayAddress, TakesTheHostOfTheServerAddress) {
    struct Case {
        const char* server;
        const char* address;  // nullptr: fails with `error`
        const char* error;
    } cases[] = {
        {"wss://192.0.2.10:4000/app", "192.0.2.10:40000", nullptr},
        {"[::1]:4000", "[::1]:40000", nullptr},
        {"localhost", "localhost:40000", nullptr},
        {"ws://voice.example:4000?x=1#y", "voice.example:40000", nullptr},
        {"http://h/a://b", "h:40000", nullptr},
        {"ws://[::1", nullptr, "malformed IPv6 address"},
        {":4000", nullptr, ":4000 has no host"},
        {"ws://", nullptr, "ws:// has no host"},
        {"", nullptr, " has no host"},
    };
    for (const auto& c : cases) {
        const auto address = relay_address(c.server, 40000);
        if (c.address) {
            ASSERT_TRUE(address) << c.server << ": " << address.error().to_string();
            EXPECT_EQ(*address, c.address) << c.server;
        } else {
            ASSERT_FALSE(address) << c.server;
            EXPECT_EQ(address.error().to_string(), c.error) << c.server;
        }
    }
}

}  // namespace
}  // namespace zarvi::app
