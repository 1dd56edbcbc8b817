#pragma once

// Real-time scheduling for the audio threads, asked of the system the way
// desktop audio programs ask for it. It is a wish, never a reason to fail:
// a thread the system will not promote runs on at normal priority, and the
// process says so once on standard error. Every request is made from
// outside the thread, with its kernel id, so the audio path never waits for
// the answer.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "zarvi/base/error.hpp"

namespace zarvi::base {

// The kernel's id of a thread (not the pthread handle).
using KernelThreadId = std::int64_t;

KernelThreadId current_kernel_thread_id();

// One way of asking for real-time scheduling.
struct RealtimeRoute {
    // How the line on standard error names it.
    std::string name;
    std::function<Result<void>(KernelThreadId)> promote;
};

// Tries its routes in order until one promotes the thread. When none does,
// the first such thread writes one line to standard error, naming each
// route's reason; later ones write nothing.
class RealtimePromoter {
public:
    explicit RealtimePromoter(std::vector<RealtimeRoute> routes);

    // True when a route promoted the thread.
    bool promote(KernelThreadId thread);

private:
    std::vector<RealtimeRoute> routes_;
    std::atomic_flag reported_;
};

// The system's routes: the real-time broker on the system bus, then the
// scheduler directly, as the process's limits allow.
bool promote_to_realtime(KernelThreadId thread);

// The routes themselves. The broker's deadline bounds each call on the bus
// (connecting included); `bus_address` is a D-Bus address.
Result<void> promote_with_realtime_broker(KernelThreadId thread, const std::string& bus_address,
                                          std::chrono::milliseconds deadline);
Result<void> promote_with_scheduler(KernelThreadId thread);

// Where the system bus is: DBUS_SYSTEM_BUS_ADDRESS, else its usual socket.
std::string system_bus_address();

}  // namespace zarvi::base
