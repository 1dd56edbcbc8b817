#pragma once

// What one process costs, read from /proc: processor time, wake-ups (the
// context switches of all its threads) and memory.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zarvi::bench {

struct ProcessSample {
    double cpu_seconds = 0;
    // Context switches by thread: threads come and go between samples.
    std::map<pid_t, std::uint64_t> switches;
    double resident_mb = 0;
    double proportional_mb = 0;
};

// Nothing once the process has gone.
std::optional<ProcessSample> sample_process(pid_t pid);

// The processes of a process group whose command name starts with `prefix`.
std::vector<pid_t> group_members(pid_t group, const std::string& prefix);

// Over a window between two samples of one process.
struct ProcessCost {
    double cpu_percent = 0;
    double wakeups_per_second = 0;
    double resident_mb = 0;
    double proportional_mb = 0;
};

ProcessCost cost_between(const ProcessSample& before, const ProcessSample& after, double seconds);

}  // namespace zarvi::bench
