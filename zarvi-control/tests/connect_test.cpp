// Connection set-up against servers on loopback: what is sent, and every
// failure that loopback can provoke, worded as the user sees it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>

#include "control_test_helpers.hpp"
#include "lib/control_shared.hpp"

namespace zarvi::control {
namespace {

using namespace testing;
using ::testing::StartsWith;

// A port on which nothing listens.
std::uint16_t unused_port() {
    // Binding to port 0 lets the kernel pick a free loopback port, which getsockname reads back;
    // the socket is closed without listening, so a connect there soon after gets "Connection
    // refused".
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// Folds an attempt into one comparable text: "connected" on success, otherwise the error's
// to_string, so each case checks the whole wording the user would see.
std::string connect_error(const std::string& address, const ConnectOptions& options = {}) {
    auto client = connect_control(address, kQuietTiming, options);
    if (client) return "connected";
    return client.error().to_string();
}

// The cases fail at successive stages: the scheme is rejected, the host is empty once surrounding
// spaces are trimmed, a ws URL with only a port is echoed with the default path and vsn query
// filled in, and the TCP connect is refused.
TEST(ConnectControl, WordsFailuresBeforeAnyServerAnswers) {
    const auto refused = std::to_string(unused_port());
    struct Case {
        std::string address;
        std::string error;
    } cases[] = {
        {"ftp://x", "unsupported URL scheme ftp (expected https:// or http://)"},
        {"  https://  ", "https:// has no host"},
        {"ws://:4000", "URL ws://:4000/socket/websocket?vsn=2.0.0 has no host"},
        {"127.0.0.1:" + refused, "could not reach 127.0.0.1 on port " + refused + ": Connection refused"},
    };
    for (const auto& c : cases) EXPECT_EQ(connect_error(c.address), c.error) << c.address;
    // Only the prefix is fixed because the resolver supplies the rest of the text.
    EXPECT_THAT(connect_error("nonexistent.invalid"), StartsWith("look up nonexistent.invalid: "));
}

// The first address has no scheme and a path of "/chat//", whose trailing slashes are dropped
// before "/socket/websocket" is appended; the second has a scheme but no path and gets the default
// target.
TEST(ConnectControl, SendsTheUpgradeWithExactlyItsHeaders) {
    TestServer server({});
    const auto port = std::to_string(server.port());
    std::set<std::string> keys;
    for (const auto& [address, target] :
         {std::pair{"127.0.0.1:" + port + "/chat//", "/chat/socket/websocket?vsn=2.0.0"},
          std::pair{"http://127.0.0.1:" + port, "/socket/websocket?vsn=2.0.0"}}) {
        auto client = connect_control(address, kQuietTiming);
        ASSERT_TRUE(client) << client.error().to_string();
        const auto upgrade = server.upgrade();
        EXPECT_EQ(upgrade.target, target);
        std::map<std::string, std::string> headers(upgrade.headers.begin(), upgrade.headers.end());
        // The map merges repeated names, so a size of 5 also rules out a header sent twice.
        ASSERT_EQ(headers.size(), 5u) << ::testing::PrintToString(upgrade.headers);
        EXPECT_EQ(headers["Host"], "127.0.0.1:" + port);
        EXPECT_EQ(headers["Connection"], "Upgrade");
        EXPECT_EQ(headers["Upgrade"], "websocket");
        EXPECT_EQ(headers["Sec-WebSocket-Version"], "13");
        // 16 bytes in Base64.
        const auto& key = headers["Sec-WebSocket-Key"];
        // 16 bytes are five 3-byte groups plus one byte, so 5 × 4 + 4 = 24 characters, the last
        // two of them padding.
        EXPECT_EQ(key.size(), 24u);
        EXPECT_TRUE(key.ends_with("==")) << key;
        keys.insert(key);
    }
    // Two different keys from the two connections show that each upgrade draws a fresh key.
    EXPECT_EQ(keys.size(), 2u);
}

// "localhost" goes through name lookup; the IPv6 literal is connected to directly, and its Host
// header keeps the brackets around the address.
TEST(ConnectControl, ReachesTheServerByNameAndByIpv6Literal) {
    TestServer by_name({});
    auto named = connect_control("localhost:" + std::to_string(by_name.port()), kQuietTiming);
    ASSERT_TRUE(named) << named.error().to_string();
    EXPECT_TRUE(named->is_connected());

    TestServer v6({.ipv6 = true});
    auto literal = connect_control("[::1]:" + std::to_string(v6.port()), kQuietTiming);
    ASSERT_TRUE(literal) << literal.error().to_string();
    const std::pair<std::string, std::string> host("Host", "[::1]:" + std::to_string(v6.port()));
    // front() checks that Host is the first header sent, not just present.
    EXPECT_EQ(v6.upgrade().headers.front(), host);
}

TEST(ConnectControl, VerifiesTheServerByNameOrAddressAgainstTheTrustedCa) {
    TestCa ca;
    TestServer server({.tls = ca.issue({.dns_names = {"localhost"}, .ip_addresses = {"127.0.0.1"}}),
                       .responder = [](const std::string& frame) {
                           return std::vector<std::string>{reply_to(frame, "ok", {{"rooms", nlohmann::json::array()}})};
                       }});
    const auto port = std::to_string(server.port());
    struct Case {
        std::string address;
        std::optional<std::string> server_name;
    } cases[] = {
        {"wss://localhost:" + port, "localhost"},
        // An IP literal is checked as an address and never sent as a server name.
        {"https://127.0.0.1:" + port, std::nullopt},
    };
    for (const auto& c : cases) {
        auto client = connect_control(c.address, kQuietTiming, {.extra_ca_file = ca.ca_file()});
        ASSERT_TRUE(client) << c.address << ": " << client.error().to_string();
        // server_name is the SNI the server saw: the DNS name for "localhost", none for the IP
        // literal.
        EXPECT_EQ(server.upgrade().server_name, c.server_name) << c.address;
        auto joined = client->join_topic("server", nlohmann::json::object());
        ASSERT_TRUE(joined) << joined.error().to_string();
        EXPECT_EQ(joined->reply(), nlohmann::json({{"rooms", nlohmann::json::array()}}));
    }
}

// Each case breaks one check: an untrusted CA, a DNS name the certificate lacks, an IP address the
// certificate lacks (it lists only a name), and an expired certificate; all four share the same
// closing hint.
TEST(ConnectControl, RefusesACertificateItCannotTrustAndClosesTheSocket) {
    TestCa ca;
    const std::string tail = ". Is the server's HTTPS set up, and is this the right name?";
    struct Case {
        LeafRequest leaf;
        std::string host;
        bool trust_ca;
        std::string error;
    } cases[] = {
        {{.dns_names = {"localhost"}, .ip_addresses = {"127.0.0.1"}},
         "127.0.0.1",
         false,
         "127.0.0.1's certificate isn't trusted (unable to get local issuer certificate)" + tail},
        {{.dns_names = {"other.test"}},
         "localhost",
         true,
         "localhost's certificate isn't trusted (hostname mismatch)" + tail},
        {{.dns_names = {"localhost"}},
         "127.0.0.1",
         true,
         "127.0.0.1's certificate isn't trusted (IP address mismatch)" + tail},
        {{.dns_names = {"localhost"}, .expired = true},
         "localhost",
         true,
         "localhost's certificate isn't trusted (certificate has expired)" + tail},
    };
    for (const auto& c : cases) {
        TestServer server({.tls = ca.issue(c.leaf)});
        ConnectOptions options;
        if (c.trust_ca) options.extra_ca_file = ca.ca_file();
        EXPECT_EQ(connect_error("wss://" + c.host + ":" + std::to_string(server.port()), options), c.error);
        // An Ended event shows the client closed the connection after the failed check, as
        // handshake promises to close the socket it was given on failure.
        auto seen = server.next_event();
        ASSERT_TRUE(seen) << c.error;
        EXPECT_EQ(seen->kind, ServerEvent::Kind::Ended);
    }
}

// The 299 and 499 cases show that the status text comes from the client's own table, not from the
// server's reason phrase: "Odd" and "Client Closed Request" are replaced by "<unknown status
// code>".
TEST(ConnectControl, WordsEachWayTheUpgradeCanFail) {
    TestCa ca;
    struct Case {
        TestServer::Options server;
        std::string scheme;
        std::string host;
        std::string error;
    } cases[] = {
        {{.mode = TestServer::Mode::HttpAnswer, .http_answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
         "",
         "127.0.0.1",
         "127.0.0.1 answered HTTP 200 OK instead of opening a WebSocket. Is this a Zarvi server?"},
        {{.mode = TestServer::Mode::HttpAnswer, .http_answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nno"},
         "",
         "127.0.0.1",
         "127.0.0.1 answered HTTP 404 Not Found instead of opening a WebSocket. Is this a Zarvi server?"},
        {{.mode = TestServer::Mode::HttpAnswer, .http_answer = "HTTP/1.1 299 Odd\r\nContent-Length: 0\r\n\r\n"},
         "",
         "127.0.0.1",
         "127.0.0.1 answered HTTP 299 <unknown status code> instead of opening a WebSocket. Is this a Zarvi server?"},
        {{.mode = TestServer::Mode::HttpAnswer,
          .http_answer = "HTTP/1.1 499 Client Closed Request\r\nContent-Length: 0\r\n\r\n"},
         "",
         "127.0.0.1",
         "127.0.0.1 answered HTTP 499 <unknown status code> instead of opening a WebSocket. Is this a Zarvi server?"},
        {{.mode = TestServer::Mode::Hangup},
         "",
         "127.0.0.1",
         "WebSocket handshake with 127.0.0.1: the server closed the connection without answering"},
        // Another kind of server at that port, one that greets in its own protocol.
        {{.mode = TestServer::Mode::HttpAnswer, .http_answer = "SSH-2.0-OpenSSH_9.2p1\r\n"},
         "",
         "127.0.0.1",
         "WebSocket handshake with 127.0.0.1: the server answered with something other than HTTP, so it is not a "
         "WebSocket server. Is this the right port?"},
        // A TLS client meeting a plain HTTP answer.
        {{.mode = TestServer::Mode::HttpAnswer, .http_answer = "HTTP/1.1 400 Bad Request\r\n\r\n"},
         "wss://",
         "127.0.0.1",
         "secure connection to 127.0.0.1 failed: wrong version number (SSL routines)"},
        // Resolves to 127.0.0.1, but is neither an address nor a name TLS can check.
        {{.tls = ca.issue({.dns_names = {"localhost"}})}, "wss://", "127.1", "127.1 is not a valid server name"},
    };
    // The loop takes cases by non-const reference because each Options is moved into its server;
    // extra_ca_file is passed to every case but matters only for those with TLS.
    for (auto& c : cases) {
        TestServer server(std::move(c.server));
        EXPECT_EQ(
            connect_error(c.scheme + c.host + ":" + std::to_string(server.port()), {.extra_ca_file = ca.ca_file()}),
            c.error);
    }
}

// The two fixed 10 s limits, once each.
TEST(ConnectControl, GivesUpAHandshakeThatGetsNoAnswerAfterTenSeconds) {
    // A Silent server accepts the connection but never answers the upgrade, so the test runs into
    // the 10 s handshake limit and takes about that long.
    TestServer server({.mode = TestServer::Mode::Silent});
    EXPECT_EQ(connect_error(address_of(server)), "the handshake with 127.0.0.1 timed out");
}

TEST(ConnectControl, GivesUpATcpConnectThatGetsNoAnswerAfterTenSeconds) {
    // A listener whose accept queue is full drops further connection requests.
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    // The listener binds port 0 on loopback so the kernel chooses its port, which getsockname then
    // reads back.
    sockaddr_in address{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // A backlog of 0 together with three connects that are never accepted is meant to leave no
    // room in the queue for the client's request.
    ASSERT_EQ(listen(listener, 0), 0);
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    std::vector<int> fillers;
    for (int i = 0; i < 3; ++i) {
        // The fillers are non-blocking so that each connect returns at once instead of waiting for
        // an accept that never comes.
        fillers.push_back(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
        connect(fillers.back(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    const auto port = std::to_string(ntohs(address.sin_port));
    EXPECT_EQ(connect_error("127.0.0.1:" + port),
              "could not reach 127.0.0.1 on port " + port + ": connection timed out");
    // The fillers are closed only after the check, so the queue stays full for the whole 10 s
    // attempt.
    for (const int fd : fillers) close(fd);
    close(listener);
}

}  // namespace
}  // namespace zarvi::control
