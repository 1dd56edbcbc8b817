/*
 * Asks each route in order to promote a thread and stops at the first that succeeds. When every
 * route refuses, it returns false and reports the refusals once.
 */
#include "zarvi/base/thread_priority.hpp"

#include <cstdio>
#include <utility>

namespace zarvi::base {

RealtimePromoter::RealtimePromoter(std::vector<RealtimeRoute> routes) : routes_(std::move(routes)) {}

bool RealtimePromoter::promote(KernelThreadId thread) {
    std::string reasons;
    for (const RealtimeRoute& route : routes_) {
        auto promoted = route.promote(thread);
        if (promoted) return true;
        if (!reasons.empty()) reasons += "; ";
        reasons += route.name + ": " + promoted.error().to_string();
    }
    // Only the first call that finds the flag unset prints. Later failures, from any thread, stay
    // silent.
    if (!reported_.test_and_set()) {
        const std::string line =
            "audio threads run at normal priority: real-time scheduling refused (" + reasons + ")\n";
        std::fputs(line.c_str(), stderr);
    }
    return false;
}

}  // namespace zarvi::base
