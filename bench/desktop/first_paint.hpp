#pragma once

// How long a window program takes from its start until its window shows a
// painted page, read from the window's pixels on the X display.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace zarvi::bench {

struct StartUp {
    // The window is on the screen (mapped), still blank.
    std::chrono::duration<double> shown{0};
    // The page is drawn in it: more than a few pixels differ from its
    // background.
    std::chrono::duration<double> painted{0};
};

// Calls `start` (which launches the program) and watches for the window of
// that title; nothing when it is not painted within `limit`.
std::optional<StartUp> time_first_paint(const std::function<void()>& start, const std::string& title,
                                        std::chrono::seconds limit);

}  // namespace zarvi::bench
