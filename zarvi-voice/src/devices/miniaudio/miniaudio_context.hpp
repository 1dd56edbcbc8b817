#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>

#include "devices/miniaudio/miniaudio_shim.h"
#include "zarvi/base/error.hpp"
#include "zarvi/voice/audio_layer.hpp"

namespace zarvi::voice::devices {

// One miniaudio context. Its calls share one connection to the sound server,
// so every call on it (listing, queries, building devices) holds `calls`.
// Devices keep it alive for as long as they exist.
struct MiniaudioContext {
    explicit MiniaudioContext(zma_context* raw) : raw(raw) {}
    MiniaudioContext(const MiniaudioContext&) = delete;
    MiniaudioContext& operator=(const MiniaudioContext&) = delete;
    ~MiniaudioContext() { zma_context_destroy(raw); }

    std::mutex calls;
    zma_context* const raw;
    // Set once its connection to the server was found gone and a fresh
    // context took its place: whatever runs on this one (streams, a watch of
    // the server) is dead too and only waits to be released.
    std::atomic<bool> replaced{false};
};

// The calls to the shim made while it lives end by the thread's
// ServerWaitDeadline, when it has one.
class ShimWaitLimit {
public:
    ShimWaitLimit() {
        const auto until = ServerWaitDeadline::current();
        if (!until) return;
        const auto left =
            std::chrono::duration_cast<std::chrono::microseconds>(*until - ServerWaitDeadline::Clock::now());
        zma_wait_limit_begin(std::max<long long>(left.count(), 0));
        limited_ = true;
    }
    ~ShimWaitLimit() {
        if (limited_) zma_wait_limit_end();
    }
    ShimWaitLimit(const ShimWaitLimit&) = delete;
    ShimWaitLimit& operator=(const ShimWaitLimit&) = delete;

private:
    bool limited_ = false;
};

inline base::Error miniaudio_error(int result) {
    if (zma_result_is_timeout(result) != 0) return server_not_answering_error();
    return base::Error(zma_result_text(result));
}

}  // namespace zarvi::voice::devices
