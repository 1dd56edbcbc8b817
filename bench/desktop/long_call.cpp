#include "long_call.hpp"

#include <cstdio>
#include <thread>

#include "process_sample.hpp"

namespace zarvi::bench {
namespace {

using namespace std::chrono_literals;

constexpr auto kSampleEvery = 1min;
// Growth is counted from here: the first minutes fill caches that then stay.
constexpr int kSettledMinute = 5;
constexpr double kGrowthGoalMb = 10;

// The other member talks in the odd minutes, the first one included.
bool talks_in(int minute) { return minute % 2 == 1; }

struct Memory {
    double resident_mb = -1;
    double proportional_mb = -1;
};

// Nothing (negative) once every process of the column has gone.
Memory memory_of(const MemoryColumn& column) {
    Memory sum;
    for (const pid_t pid : column.pids) {
        const auto sample = sample_process(pid);
        if (!sample) continue;
        if (sum.resident_mb < 0) sum = {0, 0};
        sum.resident_mb += sample->resident_mb;
        sum.proportional_mb += sample->proportional_mb;
    }
    return sum;
}

std::vector<Memory> memory_of(const std::vector<MemoryColumn>& columns) {
    std::vector<Memory> row;
    for (const auto& column : columns) row.push_back(memory_of(column));
    return row;
}

void print_row(int minute, const char* talked, const std::vector<Memory>& row) {
    std::printf("  %6d  %-7s", minute, talked);
    for (const auto& memory : row) std::printf("  %8.1f %8.1f", memory.resident_mb, memory.proportional_mb);
    std::printf("\n");
}

}  // namespace

void print_long_call(std::chrono::minutes length, const std::vector<MemoryColumn>& columns, std::size_t held_to_goal,
                     const std::function<void(bool)>& set_talking) {
    const int minutes = int(length.count());
    std::printf("a call of %d minute%s, the other member talking every other minute; memory, MB\n", minutes,
                minutes == 1 ? "" : "s");
    std::printf("  %6s  %-7s", "", "");
    for (const auto& column : columns) std::printf("  %-17s", column.label.c_str());
    std::printf("\n  %6s  %-7s", "minute", "talking");
    for (std::size_t i = 0; i < columns.size(); ++i) std::printf("  %8s %8s", "RSS", "PSS");
    std::printf("\n");

    std::vector<std::vector<Memory>> rows{memory_of(columns)};
    print_row(0, "", rows.back());
    // Sampled against the call's start, so slow samples do not push the minutes back.
    const auto began = std::chrono::steady_clock::now();
    for (int minute = 1; minute <= minutes; ++minute) {
        const bool talking = talks_in(minute);
        set_talking(talking);
        std::this_thread::sleep_until(began + minute * kSampleEvery);
        rows.push_back(memory_of(columns));
        print_row(minute, talking ? "yes" : "no", rows.back());
    }
    set_talking(false);

    // The web process holds 1 to 2 MB more at the end of a talking minute
    // than of a silent one, so growth is read between minutes of one kind.
    const int from = kSettledMinute + (minutes - kSettledMinute) % 2;
    const auto& label = columns[held_to_goal].label;
    if (minutes <= from) {
        std::printf("  %s: no growth after minute %d in a call of %d minute%s\n", label.c_str(), kSettledMinute,
                    minutes, minutes == 1 ? "" : "s");
        return;
    }
    const Memory settled = rows[from][held_to_goal];
    const Memory last = rows.back()[held_to_goal];
    std::printf("  %s grew %.1f MB resident (%.1f MB proportional) from minute %d to %d (both %s)   goal: <= %.0f MB\n",
                label.c_str(), last.resident_mb - settled.resident_mb, last.proportional_mb - settled.proportional_mb,
                from, minutes, talks_in(minutes) ? "talking" : "silent", kGrowthGoalMb);
}

}  // namespace zarvi::bench
