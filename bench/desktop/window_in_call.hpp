#pragma once

// The program with the page in a call, driven through its real-window test
// host's probe: JavaScript evaluated in the page, which only reads it or
// calls the bridge as the page's own buttons do.

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "window_driver.hpp"

namespace zarvi::bench {

// A first-run user of a window program: a home of its own.
shell::test::Environment user_environment(const shell::test::TempDir& home);

class WindowInCall {
public:
    // Starts the host, connects to the server and joins the room's voice.
    WindowInCall(const std::string& probe_host, const std::string& server, std::uint64_t room);

    bool ok() const { return ok_; }
    pid_t pid() const { return host_.pid(); }

    // The value of a JavaScript expression in the page, awaited; null when
    // no answer came.
    shell::test::Json evaluate(const std::string& expression);

    // Polls a condition until the page shows it (an element not there yet).
    bool page(const std::string& condition, std::chrono::seconds limit = std::chrono::seconds(60));

    // Counts, from now on, the "state" events the page gets and the
    // avatars' changes of look (a speaking ring shown or hidden).
    bool count_changes();

    // What was counted since `count_changes`, a second: state events, avatar changes.
    std::pair<double, double> changes_per_second(double seconds);

    std::string errors() const;

private:
    shell::test::TempDir home_;
    shell::test::Host host_;
    int next_query_ = 1;
    bool ok_ = false;
};

}  // namespace zarvi::bench
