/*
 * Runs the devserver binary with posix_spawn, with its standard output and error each redirected
 * into a pipe whose read end the object keeps. Both readers poll with the given timeout before
 * every read, so a silent child cannot block them. wait_exit polls waitpid without blocking and,
 * once it sees the exit, clears the pid. After that the destructor no longer kills or waits.
 */
#include "zarvi/devserver/testing/devserver_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "zarvi/base/fatal.hpp"

// posix_spawn takes the environment explicitly; this is the POSIX global holding the parent's.
extern char** environ;

namespace zarvi::devserver::testing {
namespace {

bool wait_readable(int fd, std::chrono::milliseconds timeout) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    // True only when data or end of stream is ready within the time; a timeout and a poll error
    // both give false.
    return poll(&p, 1, int(timeout.count())) > 0;
}

}  // namespace

DevserverProcess::DevserverProcess(const std::string& binary, std::vector<std::string> arguments) {
    int out[2], err[2];
    // O_CLOEXEC keeps the pipe ends out of the child except through the dup2 onto descriptors 1
    // and 2, since dup2 clears the flag on the copy.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) base::fatal("pipe2 failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // The binary path becomes argv[0]; argv points into arguments, which stays alive across the
    // spawn call.
    arguments.insert(arguments.begin(), binary);
    std::vector<char*> argv;
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
        base::fatal("cannot start " + binary);
    }
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its write ends so the read ends report end of stream once the child and its
    // copies are gone.
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
}

DevserverProcess::~DevserverProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    close(out_);
    close(err_);
}

std::string DevserverProcess::first_line(std::chrono::milliseconds timeout) {
    std::string line;
    char c;
    while (wait_readable(out_, timeout) && read(out_, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

std::string DevserverProcess::errors(std::chrono::milliseconds timeout) {
    std::string text;
    char chunk[512];
    ssize_t got;
    while (wait_readable(err_, timeout) && (got = read(err_, chunk, sizeof chunk)) > 0) {
        text.append(chunk, std::size_t(got));
    }
    return text;
}

int DevserverProcess::wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    // Polled every 2 ms instead of a blocking wait, so the deadline holds.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The child is reaped, so its pid must no longer be signalled or waited on.
    pid_ = -1;
    // For example, a child killed by SIGKILL (signal 9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void DevserverProcess::send_signal(int number) { kill(pid_, number); }

}  // namespace zarvi::devserver::testing
