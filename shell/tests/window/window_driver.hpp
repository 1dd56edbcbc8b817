#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zarvi::shell::test {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// A fresh directory, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

using Environment = std::vector<std::pair<std::string, std::string>>;

// A program in a process group of its own, its reports read from its
// standard output; lines can be written to its standard input. Whatever of
// the group still runs at the end is killed and waited for.
class Host {
public:
    Host(const std::vector<std::string>& command, const Environment& environment,
         const std::filesystem::path& error_log);
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // The next report of this step ("REPORT {json}" with "step"), skipping
    // others; nothing when none comes in time or the program ends.
    std::optional<Json> report(std::string_view step, std::chrono::milliseconds timeout = 60s);

    // Writes one line to the program's standard input.
    void send_line(const std::string& line);

    // The wait status once the program has ended; nothing if it has not in time.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = 30s);

    // The program's process, also the id of its process group.
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int output_ = -1;
    int input_ = -1;
    std::string pending_;
    std::optional<int> status_;
};

// Runs a shell command line and gives its standard output.
std::string run_command(const std::string& command);

// The id of the viewable top-level window with this exact title.
std::optional<unsigned long> find_window(const std::string& title, std::chrono::milliseconds timeout = 30s);

// Asks the window to close, as a window manager does for the user.
void close_window(unsigned long window);

}  // namespace zarvi::shell::test
