#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "zarvi/base/error.hpp"
#include "zarvi/base/thread.hpp"

namespace zarvi::devserver {

// A line-based TCP port on loopback: every line received is handed to the
// handler and its answer is written back as one line.
class AdminPort {
public:
    using Handler = std::function<std::string(std::string_view line)>;

    static base::Result<std::unique_ptr<AdminPort>> bind(std::uint16_t port);
    ~AdminPort();

    std::uint16_t port() const { return port_; }
    void start(Handler handler);
    void stop();

private:
    AdminPort(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
    void run(const Handler& handler);

    const int fd_;
    const std::uint16_t port_;
    std::atomic<bool> stopping_{false};
    base::Thread thread_;
};

}  // namespace zarvi::devserver
