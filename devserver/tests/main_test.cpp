// The zarvi-devserver program: its command line, its ports line and its stop.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "support.hpp"
#include "zarvi/devserver/testing/devserver_process.hpp"

namespace zarvi::devserver::testing {
namespace {

// Child starts the built devserver program with the given arguments and bounds each wait by
// kTestWait, so a program that hangs fails the test instead of blocking it.
class Child : public DevserverProcess {
public:
    explicit Child(std::vector<std::string> arguments)
        : DevserverProcess(ZARVI_DEVSERVER_BINARY, std::move(arguments)) {}
    std::string first_line() { return DevserverProcess::first_line(kTestWait); }
    std::string all_errors() { return errors(kTestWait); }
    int wait_exit() { return DevserverProcess::wait_exit(kTestWait); }
};

// The same start, check and stop sequence runs once for SIGTERM and once for SIGINT, each time
// with a new child.
TEST(DevserverProgram, PrintsItsPortsAndStopsCleanlyOnSignals) {
    for (int stop_signal : {SIGTERM, SIGINT}) {
        // Even with --port 0 the test expects all three reported ports to be nonzero, so the real
        // ports come only from the first line of output.
        Child child({"--port", "0"});
        // Parsing with exceptions turned off gives a discarded value for a line that is not JSON,
        // so the is_object check reports it instead of the parse throwing.
        const json ports = json::parse(child.first_line(), nullptr, false);
        ASSERT_TRUE(ports.is_object()) << ports.dump();
        for (const char* key : {"control_port", "udp_port", "admin_port"}) {
            ASSERT_TRUE(ports[key].is_number_unsigned()) << key;
            EXPECT_NE(ports[key], 0) << key;
        }
        auto client = PhoenixTestClient::connect(ports["control_port"].get<std::uint16_t>());
        ASSERT_TRUE(client) << client.error().to_string();
        ASSERT_TRUE(client->heartbeat());

        // The heartbeat has shown the link is live, so the stop must end it with a Close frame and
        // then an exit status of 0.
        child.send_signal(stop_signal);
        EXPECT_EQ(client->wait_closed(), WsMessage::Kind::Close);
        EXPECT_EQ(child.wait_exit(), 0);
    }
}

TEST(DevserverProgram, ServesTheRoomsFile) {
    // mkstemp fills in the X's of the path in place; the descriptor is closed because the file is
    // written again through an ofstream.
    char path[] = "/tmp/zarvi-devserver-rooms-XXXXXX";
    close(mkstemp(path));
    std::ofstream(path) << R"([{"id": 10, "name": "Ten", "voice_enabled": true}])";
    Child child({"--port", "0", "--rooms", path});
    const json ports = json::parse(child.first_line(), nullptr, false);
    // The file is removed once the ports line has been printed, yet the room list is still served
    // below, so the program must read the rooms before it prints that line.
    std::remove(path);
    ASSERT_TRUE(ports.is_object());
    auto client = PhoenixTestClient::connect(ports["control_port"].get<std::uint16_t>());
    ASSERT_TRUE(client);
    // Joining "server" answers with the room list, and element 4 of the reply frame holds its
    // payload.
    const auto reply = client->join("server");
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)[4]["response"], json::parse(R"({"rooms": [{"id": 10, "name": "Ten", "voice_enabled": true}]})"));
}

// Each bad command line must exit with status 2, and its error output must start with the program
// name prefix, then the message, then a newline.
TEST(DevserverProgram, RefusesBadCommandLines) {
    const struct {
        std::vector<std::string> arguments;
        const char* error;
    } cases[] = {
        {{"--port", "70000"}, "bad value for --port: 70000"},
        {{"--bogus", "1"}, "unknown option --bogus"},
        {{"--port"}, "unknown option or missing value: --port"},
        {{"--tls-cert", "c.pem"}, "--tls-cert and --tls-key go together"},
        {{"--rooms", "/nonexistent.json"}, "cannot read room list /nonexistent.json"},
    };
    for (const auto& c : cases) {
        Child child(c.arguments);
        EXPECT_EQ(child.wait_exit(), 2) << c.error;
        EXPECT_TRUE(child.all_errors().starts_with(std::string("zarvi-devserver: ") + c.error + "\n")) << c.error;
    }
}

// A second child asked to use the first child's control port must exit with status 1, not the
// status 2 of a bad command line, and name the bind of the control socket.
TEST(DevserverProgram, ReportsAPortInUse) {
    Child first({"--port", "0"});
    const json ports = json::parse(first.first_line(), nullptr, false);
    ASSERT_TRUE(ports.is_object());
    Child second({"--port", std::to_string(ports["control_port"].get<int>())});
    EXPECT_EQ(second.wait_exit(), 1);
    EXPECT_NE(second.all_errors().find("control socket: bind"), std::string::npos);
}

}  // namespace
}  // namespace zarvi::devserver::testing
