// The Linux routes to real-time scheduling: the scheduler directly, where
// the process's limits (or its privileges) allow, and the choice of routes.

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "realtime_scheduling.hpp"
#include "zarvi/base/thread_priority.hpp"

namespace zarvi::base {
namespace {

constexpr const char* kSystemBusSocket = "unix:path=/run/dbus/system_bus_socket";

}  // namespace

KernelThreadId current_kernel_thread_id() { return KernelThreadId(gettid()); }

std::string system_bus_address() {
    const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    return address != nullptr && *address != '\0' ? address : kSystemBusSocket;
}

Result<void> promote_with_scheduler(KernelThreadId thread) {
    // Without privileges, the limit caps the priority that may be asked for.
    int priority = kRealtimePriority;
    rlimit limit{};
    if (getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur > 0 &&
        limit.rlim_cur < rlim_t(priority)) {
        priority = int(limit.rlim_cur);
    }
    const sched_param param{.sched_priority = priority};
    // Threads and processes it starts begin at normal priority again.
    if (sched_setscheduler(pid_t(thread), SCHED_FIFO | SCHED_RESET_ON_FORK, &param) != 0) {
        return fail(system_error_text(errno));
    }
    return {};
}

bool promote_to_realtime(KernelThreadId thread) {
    // One request at a time: audio threads of both directions and the
    // engine ask at about the same moment, and each request opens its own
    // bus connection while libdbus sets up its process-wide state on the
    // first, which ThreadSanitizer saw two threads do at once.
    static std::mutex one_at_a_time;
    const std::scoped_lock lock(one_at_a_time);
    static RealtimePromoter promoter({
        {.name = "rtkit",
         .promote =
             [](KernelThreadId id) { return promote_with_realtime_broker(id, system_bus_address(), kBrokerDeadline); }},
        {.name = "sched_setscheduler", .promote = promote_with_scheduler},
    });
    return promoter.promote(thread);
}

}  // namespace zarvi::base
