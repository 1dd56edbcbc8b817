#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace zarvi::devserver::testing {

// The zarvi-devserver program run as a child process, its standard output
// and error in pipes. Killed when dropped if it is still running.
class DevserverProcess {
public:
    DevserverProcess(const std::string& binary, std::vector<std::string> arguments);
    ~DevserverProcess();
    DevserverProcess(const DevserverProcess&) = delete;
    DevserverProcess& operator=(const DevserverProcess&) = delete;

    // Standard output up to the first newline (the ports line).
    std::string first_line(std::chrono::milliseconds timeout);
    // Standard error until it closes or goes quiet for the time.
    std::string errors(std::chrono::milliseconds timeout);
    // The exit code (128 + the signal for a killed process), or -1 when
    // it has not ended within the time.
    int wait_exit(std::chrono::milliseconds timeout);
    void send_signal(int number);
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
};

}  // namespace zarvi::devserver::testing
