#include "background.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace zarvi::bench {

Background::Background(const std::string& command, const std::string& sound_server) {
    pid_ = fork();
    if (pid_ == 0) {
        setpgid(0, 0);
        setenv("PULSE_SERVER", sound_server.c_str(), 1);
        execl("/bin/sh", "sh", "-c", command.c_str(), nullptr);
        _exit(127);
    }
    setpgid(pid_, pid_);
}

Background::~Background() {
    kill(-pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    // The shell that wrote it leads the group, so its $$ is the group.
    std::remove(("/tmp/zarvi-desktop-speech." + std::to_string(pid_) + ".wav").c_str());
}

}  // namespace zarvi::bench
