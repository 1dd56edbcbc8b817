/*
 * Starts a program under test in a process group of its own, with pipes to its standard input and
 * output, reads its "REPORT {json}" lines, and finds and closes X windows by title. Host's
 * constructor forks and execs the program. report keeps unread output in pending_ between calls,
 * so lines after a match wait for the next call. wait_exit stores the wait status in status_, and
 * the destructor checks it before killing the group and reaping the group's members.
 */
#include "window_driver.hpp"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace zarvi::shell::test {
namespace {

using Clock = std::chrono::steady_clock;

// Clamped at zero, so a passed deadline gives 0ms and poll returns at once instead of taking a
// negative value as "wait forever".
std::chrono::milliseconds left(Clock::time_point deadline) {
    return std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

}  // namespace

TempDir::TempDir() {
    // mkdtemp rewrites the XXXXXX in place, which is why the string's own writable buffer is
    // passed.
    std::string pattern = (std::filesystem::temp_directory_path() / "zarvi-window-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // The error_code overload keeps the destructor from throwing.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

Host::Host(const std::vector<std::string>& command, const Environment& environment,
           const std::filesystem::path& error_log) {
    // Orphaned descendants (the web view's processes) become ours to reap.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    // A program that ended before reading its input must not end the test.
    signal(SIGPIPE, SIG_IGN);
    int pipe_ends[2];
    int input_ends[2];
    // O_CLOEXEC keeps these ends out of the exec'd program; the dup2 copies onto 0 and 1 in the
    // child do not carry the flag.
    if (pipe2(pipe_ends, O_CLOEXEC) != 0 || pipe2(input_ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> variables;
    // Any inherited variable whose name appears in `environment` is dropped and the given value
    // appended instead: an inherited HOME gives way to the test's HOME.
    for (char** variable = environ; *variable != nullptr; ++variable) {
        const std::string text(*variable);
        const auto name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const auto& [key, value] : environment) replaced = replaced || key == name;
        if (!replaced) variables.push_back(text);
    }
    for (const auto& [key, value] : environment) variables.push_back(key + "=" + value);
    // envp and argv point into `variables` and `arguments`, so both must live until execve; they
    // are built before fork so the child does not allocate.
    std::vector<char*> envp;
    for (auto& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::vector<std::string> arguments = command;
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // Both sides set the group, so it exists whichever runs first, before any kill(-pid_) is
        // sent to it.
        setpgid(0, 0);
        dup2(input_ends[0], STDIN_FILENO);
        dup2(pipe_ends[1], STDOUT_FILENO);
        const int log = open(error_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (log >= 0) dup2(log, STDERR_FILENO);
        // The test's own sockets (a voice server's listener, say) must not live on in the program.
        close_range(3, ~0U, 0);
        // execve does no PATH lookup, so command[0] must be a path.
        execve(argv[0], argv.data(), envp.data());
        // A failed exec shows up in wait_exit as exit status 127.
        _exit(127);
    }
    setpgid(pid_, pid_);
    // With the parent's write end closed, read returns 0 once the program and its children have
    // closed theirs.
    close(pipe_ends[1]);
    close(input_ends[0]);
    output_ = pipe_ends[0];
    input_ = input_ends[1];
}

Host::~Host() {
    // A stored status means the program was already reaped.
    if (!status_) {
        kill(-pid_, SIGKILL);
        wait_exit();
    }
    // The web view's own processes end when the program is gone; they come
    // to us once orphaned. Give them the moment they need, then stop what is
    // left.
    const auto deadline = Clock::now() + 10s;
    while (waitpid(-pid_, nullptr, WNOHANG) >= 0 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    kill(-pid_, SIGKILL);
    // Blocks until no member of the group is left to reap.
    while (waitpid(-pid_, nullptr, 0) > 0) {
    }
    close(output_);
    close(input_);
}

void Host::send_line(const std::string& line) {
    const std::string framed = line + "\n";
    if (write(input_, framed.data(), framed.size()) != ssize_t(framed.size())) throw std::runtime_error("write failed");
}

std::optional<Json> Host::report(std::string_view step, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (true) {
        // A partial line stays in pending_ until its newline arrives.
        for (auto end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n')) {
            const std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            constexpr std::string_view kPrefix = "REPORT ";
            if (!line.starts_with(kPrefix)) continue;
            // With exceptions off, bad JSON becomes a discarded value, which is not an object, so
            // the line is skipped.
            Json report = Json::parse(line.substr(kPrefix.size()), nullptr, false);
            if (report.is_object() && report.value("step", "") == step) return report;
        }
        pollfd ready{output_, POLLIN, 0};
        if (poll(&ready, 1, int(left(deadline).count())) <= 0) return std::nullopt;
        std::array<char, 4096> chunk;
        const ssize_t got = read(output_, chunk.data(), chunk.size());
        // A read of 0 means end of file: the program closed its output.
        if (got <= 0) return std::nullopt;
        pending_.append(chunk.data(), std::size_t(got));
    }
}

std::optional<int> Host::wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!status_) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = status;
            break;
        }
        // Checked after one waitpid, so a zero timeout still looks once.
        if (left(deadline) == 0ms) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
    return status_;
}

std::string run_command(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return output;
    std::array<char, 4096> chunk;
    for (std::size_t got; (got = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0;)
        output.append(chunk.data(), got);
    pclose(pipe);
    return output;
}

std::optional<unsigned long> find_window(const std::string& title, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (true) {
        // The title goes inside an anchored regex in single quotes; stoul reads the first id
        // printed.
        const std::string found = run_command("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null");
        if (!found.empty()) return std::stoul(found);
        if (left(deadline) == 0ms) return std::nullopt;
        std::this_thread::sleep_for(50ms);
    }
}

// Sends WM_DELETE_WINDOW over a connection of its own, opened and closed on each call.
void close_window(unsigned long window) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = long(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
    XCloseDisplay(display);
}

}  // namespace zarvi::shell::test
