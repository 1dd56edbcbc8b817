#include "lib/socket_url.hpp"

#include <gtest/gtest.h>

#include "lib/server_name.hpp"

namespace zarvi::control {
namespace {

constexpr std::string_view kSuffix = "/socket/websocket?vsn=2.0.0";

TEST(SocketUrl, FollowsTheTypedAddress) {
    struct Case {
        std::string_view typed;
        std::string url;
    } cases[] = {
        {"localhost:4000", "ws://localhost:4000"},
        {"LOCALHOST:4000", "wss://LOCALHOST:4000"},
        {"127.0.0.5", "ws://127.0.0.5"},
        {"127.0.0.1:4000/", "ws://127.0.0.1:4000"},
        {"192.168.1.20", "wss://192.168.1.20"},
        {"[::1]:4000", "ws://[::1]:4000"},
        {"[0:0:0:0:0:0:0:1]", "ws://[0:0:0:0:0:0:0:1]"},
        {"[::2]:4000", "wss://[::2]:4000"},
        {"127.1", "wss://127.1"},
        {"example.com", "wss://example.com"},
        {"example.com///", "wss://example.com"},
        {"localhost/chat/", "ws://localhost/chat"},
        {"ws://example.com", "ws://example.com"},
        {"http://example.com:8080", "ws://example.com:8080"},
        {"wss://example.com", "wss://example.com"},
        {"https://localhost", "wss://localhost"},
        {"https://localhost:4000/chat//", "wss://localhost:4000/chat"},
        // White space by the Unicode property: tab, no-break space, ideographic space.
        {" \tlocalhost:4000\xC2\xA0\xE3\x80\x80", "ws://localhost:4000"},
    };
    for (const auto& c : cases) {
        auto url = socket_url(c.typed);
        ASSERT_TRUE(url) << c.typed << ": " << url.error().to_string();
        EXPECT_EQ(*url, c.url + std::string(kSuffix)) << c.typed;
    }
}

TEST(SocketUrl, RefusesOtherSchemesAndAddressesWithoutAHost) {
    struct Case {
        std::string_view typed;
        std::string error;
    } cases[] = {
        {"ftp://x", "unsupported URL scheme ftp (expected https:// or http://)"},
        {"HTTPS://x", "unsupported URL scheme HTTPS (expected https:// or http://)"},
        {"://x", "unsupported URL scheme  (expected https:// or http://)"},
        // The scheme is checked before the host.
        {"ftp://", "unsupported URL scheme ftp (expected https:// or http://)"},
        {"https://", "https:// has no host"},
        {" ws:/// ", "ws:/// has no host"},
        {"///", "/// has no host"},
        {"", " has no host"},
    };
    for (const auto& c : cases) {
        auto url = socket_url(c.typed);
        ASSERT_FALSE(url) << c.typed;
        EXPECT_EQ(url.error().to_string(), c.error) << c.typed;
    }
}

TEST(ParseSocketUrl, GivesHostPortHeaderAndTarget) {
    struct Case {
        std::string url;
        bool tls;
        std::string host;
        std::uint16_t port;
        std::string host_header;
        std::string target;
    } cases[] = {
        {"ws://localhost:4000/socket/websocket?vsn=2.0.0", false, "localhost", 4000, "localhost:4000",
         "/socket/websocket?vsn=2.0.0"},
        {"wss://[::1]:4000/socket/websocket?vsn=2.0.0", true, "::1", 4000, "[::1]:4000", "/socket/websocket?vsn=2.0.0"},
        {"ws://example.com/chat/socket/websocket?vsn=2.0.0", false, "example.com", 80, "example.com",
         "/chat/socket/websocket?vsn=2.0.0"},
        {"wss://example.com/socket/websocket?vsn=2.0.0", true, "example.com", 443, "example.com",
         "/socket/websocket?vsn=2.0.0"},
        {"ws://example.com:/socket/websocket?vsn=2.0.0", false, "example.com", 80,
         "example.com:", "/socket/websocket?vsn=2.0.0"},
        {"wss://user:secret@example.com:8443/socket/websocket?vsn=2.0.0", true, "example.com", 8443, "example.com:8443",
         "/socket/websocket?vsn=2.0.0"},
        {"ws://h/my room/socket/websocket?vsn=2.0.0", false, "h", 80, "h", "/my%20room/socket/websocket?vsn=2.0.0"},
        {"ws://h?x/socket/websocket?vsn=2.0.0", false, "h", 80, "h", "/?x/socket/websocket?vsn=2.0.0"},
        {"ws://h/a#b/socket/websocket?vsn=2.0.0", false, "h", 80, "h", "/a"},
    };
    for (const auto& c : cases) {
        auto target = parse_socket_url(c.url);
        ASSERT_TRUE(target) << c.url << ": " << target.error().to_string();
        EXPECT_EQ(target->tls, c.tls) << c.url;
        EXPECT_EQ(target->host, c.host) << c.url;
        EXPECT_EQ(target->port, c.port) << c.url;
        EXPECT_EQ(target->host_header, c.host_header) << c.url;
        EXPECT_EQ(target->request_target, c.target) << c.url;
    }
}

TEST(ParseSocketUrl, RefusesUrlsWithoutAUsableHostOrPort) {
    struct Case {
        std::string url;
        std::string problem;
    } cases[] = {
        {"ws://:4000/socket/websocket?vsn=2.0.0", "has no host"},
        {"ws://user@/socket/websocket?vsn=2.0.0", "has no host"},
        {"ws://h:65536/socket/websocket?vsn=2.0.0", "has an invalid port number"},
        {"ws://h:4a/socket/websocket?vsn=2.0.0", "has an invalid port number"},
        {"ws://[::1]x/socket/websocket?vsn=2.0.0", "has an invalid port number"},
        {"ws://[::1/socket/websocket?vsn=2.0.0", "has an invalid IPv6 address"},
        {"ws://[example]/socket/websocket?vsn=2.0.0", "has an invalid IPv6 address"},
    };
    for (const auto& c : cases) {
        auto target = parse_socket_url(c.url);
        ASSERT_FALSE(target) << c.url;
        EXPECT_EQ(target.error().to_string(), "URL " + c.url + " " + c.problem);
    }
}

TEST(ServerName, IsAnIpAddressADnsNameOrNeither) {
    const std::string long_label(64, 'a');
    const std::string long_name =
        std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(61, 'd');
    struct Case {
        std::string host;
        ServerNameKind kind;
    } cases[] = {
        {"localhost", ServerNameKind::Dns},
        {"voice.example.com", ServerNameKind::Dns},
        {"voice.example.com.", ServerNameKind::Dns},
        {"my_host-1.example", ServerNameKind::Dns},
        {"1.example", ServerNameKind::Dns},
        {long_name, ServerNameKind::Dns},
        {"127.0.0.1", ServerNameKind::Ip},
        {"::1", ServerNameKind::Ip},
        {"fe80::1:2", ServerNameKind::Ip},
        {"127.1", ServerNameKind::Invalid},
        {"2130706433", ServerNameKind::Invalid},
        {"exa mple.com", ServerNameKind::Invalid},
        {"-voice.example", ServerNameKind::Invalid},
        {"voice-.example", ServerNameKind::Invalid},
        {"a..b", ServerNameKind::Invalid},
        {"", ServerNameKind::Invalid},
        {long_label + ".example", ServerNameKind::Invalid},
        {long_name + "d", ServerNameKind::Invalid},
    };
    for (const auto& c : cases) EXPECT_EQ(server_name_kind(c.host), c.kind) << c.host;
}

}  // namespace
}  // namespace zarvi::control
