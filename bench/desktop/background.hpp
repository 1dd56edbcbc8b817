#pragma once

// A shell command in a process group of its own, on the given sound server,
// stopped with its group when dropped.

#include <sys/types.h>

#include <string>

namespace zarvi::bench {

class Background {
public:
    Background(const std::string& command, const std::string& sound_server);
    ~Background();
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

private:
    pid_t pid_ = -1;
};

}  // namespace zarvi::bench
