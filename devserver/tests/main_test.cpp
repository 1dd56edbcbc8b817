// The zarvi-devserver program: its command line, its ports line and its stop.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "support.hpp"

extern char** environ;

namespace zarvi::devserver::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The devserver program as a child process with its output in pipes.
class Child {
public:
    explicit Child(std::vector<std::string> arguments) {
        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) base::fatal("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        arguments.insert(arguments.begin(), ZARVI_DEVSERVER_BINARY);
        std::vector<char*> argv;
        for (auto& a : arguments) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) base::fatal("posix_spawn");
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_);
        close(err_);
    }

    // Standard output up to the first newline.
    std::string first_line() {
        std::string line;
        char c;
        while (wait_readable(out_) && read(out_, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }
    std::string all_errors() {
        std::string text;
        char chunk[512];
        ssize_t got;
        while (wait_readable(err_) && (got = read(err_, chunk, sizeof chunk)) > 0) text.append(chunk, std::size_t(got));
        return text;
    }
    // The exit status, or -1 when it did not end in time.
    int wait_exit() {
        const auto deadline = Clock::now() + kTestWait;
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (Clock::now() >= deadline) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    void signal(int number) { kill(pid_, number); }

private:
    static bool wait_readable(int fd) {
        pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
        return poll(&p, 1, int(kTestWait.count())) > 0;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
};

TEST(DevserverProgram, PrintsItsPortsAndStopsCleanlyOnSignals) {
    for (int stop_signal : {SIGTERM, SIGINT}) {
        Child child({"--port", "0"});
        const json ports = json::parse(child.first_line(), nullptr, false);
        ASSERT_TRUE(ports.is_object()) << ports.dump();
        for (const char* key : {"control_port", "udp_port", "admin_port"}) {
            ASSERT_TRUE(ports[key].is_number_unsigned()) << key;
            EXPECT_NE(ports[key], 0) << key;
        }
        auto client = PhoenixTestClient::connect(ports["control_port"].get<std::uint16_t>());
        ASSERT_TRUE(client) << client.error().to_string();
        ASSERT_TRUE(client->heartbeat());

        child.signal(stop_signal);
        EXPECT_EQ(client->wait_closed(), WsMessage::Kind::Close);
        EXPECT_EQ(child.wait_exit(), 0);
    }
}

TEST(DevserverProgram, ServesTheRoomsFile) {
    char path[] = "/tmp/zarvi-devserver-rooms-XXXXXX";
    close(mkstemp(path));
    std::ofstream(path) << R"([{"id": 10, "name": "Ten", "voice_enabled": true}])";
    Child child({"--port", "0", "--rooms", path});
    const json ports = json::parse(child.first_line(), nullptr, false);
    std::remove(path);
    ASSERT_TRUE(ports.is_object());
    auto client = PhoenixTestClient::connect(ports["control_port"].get<std::uint16_t>());
    ASSERT_TRUE(client);
    const auto reply = client->join("server");
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)[4]["response"], json::parse(R"({"rooms": [{"id": 10, "name": "Ten", "voice_enabled": true}]})"));
}

TEST(DevserverProgram, RefusesBadCommandLines) {
    const struct {
        std::vector<std::string> arguments;
        const char* error;
    } cases[] = {
        {{"--port", "70000"}, "--port needs a number, not 70000"},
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
