/*
 * Reads what one process costs from /proc: processor time from its stat line, context switches of
 * each thread from the task directories, and resident and proportional memory from smaps_rollup.
 * It can also list the processes of a process group whose command name starts with a prefix.
 * cost_between turns two samples of the same process, with the seconds measured between them, into
 * rates a second. The memory in a cost is taken from the later sample only.
 */
#include "process_sample.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace zarvi::bench {
namespace {

// The /proc memory lines are in kB, so dividing by 1024 gives megabytes.
constexpr double kKilobytesPerMegabyte = 1024.0;

// The fields after the command name of /proc/PID/stat, which may hold spaces.
std::optional<std::vector<std::string>> stat_fields(const std::filesystem::path& stat_file, std::string* name) {
    std::ifstream in(stat_file);
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    const auto open = line.find('(');
    // The last ')' ends the name, because the name itself may contain ')'.
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 > line.size()) return std::nullopt;
    if (name != nullptr) *name = line.substr(open + 1, close - open - 1);
    // Skipping ") " leaves the state field first, so index 0 is the state.
    std::istringstream rest(line.substr(close + 2));
    std::vector<std::string> fields;
    for (std::string field; rest >> field;) fields.push_back(field);
    return fields;
}

// A "Name: value" line's number from a /proc status-like file.
std::uint64_t status_value(const std::filesystem::path& file, const std::string& key) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        // Matching "key:" stops a longer key that starts the same way from matching. stoull skips
        // the leading spaces and stops before " kB".
        if (line.starts_with(key + ":")) return std::stoull(line.substr(key.size() + 1));
    }
    // Both an unreadable file and a missing key give 0.
    return 0;
}

}  // namespace

std::optional<ProcessSample> sample_process(pid_t pid) {
    const std::filesystem::path dir = "/proc/" + std::to_string(pid);
    // Fields 14 and 15 (user and system time) are the 12th and 13th after the name.
    const auto fields = stat_fields(dir / "stat", nullptr);
    // A process that has exited leaves no stat file, so the sample is empty.
    if (!fields || fields->size() < 13) return std::nullopt;
    ProcessSample sample;
    // Clock ticks become seconds: 250 user and 50 system ticks at 100 ticks a second give 3.0 s.
    sample.cpu_seconds = double(std::stoll((*fields)[11]) + std::stoll((*fields)[12])) / double(sysconf(_SC_CLK_TCK));
    std::error_code ignored;
    // If the task directory is missing, the error is swallowed and the sample has no threads.
    for (const auto& task : std::filesystem::directory_iterator(dir / "task", ignored)) {
        sample.switches[std::stoi(task.path().filename())] =
            status_value(task.path() / "status", "voluntary_ctxt_switches") +
            status_value(task.path() / "status", "nonvoluntary_ctxt_switches");
    }
    sample.resident_mb = double(status_value(dir / "smaps_rollup", "Rss")) / kKilobytesPerMegabyte;
    sample.proportional_mb = double(status_value(dir / "smaps_rollup", "Pss")) / kKilobytesPerMegabyte;
    return sample;
}

std::vector<pid_t> group_members(pid_t group, const std::string& prefix) {
    std::vector<pid_t> members;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
        const std::string pid = entry.path().filename();
        // Skips entries that are not process ids, such as "self".
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string name;
        // The process group is the 3rd field after the name.
        const auto fields = stat_fields(entry.path() / "stat", &name);
        // Index 2 is the process group, after the state and the parent id.
        if (!fields || fields->size() < 3 || std::stoi((*fields)[2]) != group || !name.starts_with(prefix)) continue;
        members.push_back(std::stoi(pid));
    }
    return members;
}

ProcessCost cost_between(const ProcessSample& before, const ProcessSample& after, double seconds) {
    // Threads that ended meanwhile take their last switches with them.
    std::uint64_t wakeups = 0;
    for (const auto& [thread, switches] : after.switches) {
        const auto earlier = before.switches.find(thread);
        // A thread new since the first sample counts all its switches. The min stops the unsigned
        // subtraction from wrapping if a reused thread id shows a lower count: 40 before and 100
        // after gives 60.
        wakeups += switches - (earlier != before.switches.end() ? std::min(earlier->second, switches) : 0);
    }
    // 0.5 s of CPU over 20 s gives 2.5%. Several busy threads can push this above 100.
    return ProcessCost{.cpu_percent = 100.0 * (after.cpu_seconds - before.cpu_seconds) / seconds,
                       .wakeups_per_second = double(wakeups) / seconds,
                       .resident_mb = after.resident_mb,
                       .proportional_mb = after.proportional_mb};
}

}  // namespace zarvi::bench
