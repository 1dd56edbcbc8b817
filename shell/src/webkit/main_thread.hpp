#pragma once

#include <functional>

namespace zarvi::shell::webkit {

// Queues `work` for the main thread's event loop and returns at once, also
// when called on the main thread; work queued this way runs in order.
void on_main_thread(std::function<void()> work);

}  // namespace zarvi::shell::webkit
