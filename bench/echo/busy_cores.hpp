#pragma once

// One busy loop per core at normal priority, as a game or a build keeps a
// user's desktop busy, for as long as the object lives.

#include <atomic>
#include <thread>
#include <vector>

namespace zarvi::bench {

class BusyCores {
public:
    BusyCores();
    BusyCores(const BusyCores&) = delete;
    BusyCores& operator=(const BusyCores&) = delete;
    ~BusyCores();

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> loops_;
};

}  // namespace zarvi::bench
