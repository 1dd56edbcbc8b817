#pragma once

// Memory over a long call: each column's resident and proportional memory
// sampled every minute while the other member talks every other minute, and
// one column's growth after the first minutes beside its goal.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace zarvi::bench {

// Processes shown as one column, their memory summed.
struct MemoryColumn {
    std::string label;
    std::vector<pid_t> pids;
};

// `set_talking(true)` makes the other member talk until `set_talking(false)`.
void print_long_call(std::chrono::minutes length, const std::vector<MemoryColumn>& columns, std::size_t held_to_goal,
                     const std::function<void(bool)>& set_talking);

}  // namespace zarvi::bench
