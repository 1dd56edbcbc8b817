#pragma once

#include <atomic>
#include <mutex>

#include "devices/miniaudio_shim.h"
#include "zarvi/base/error.hpp"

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

// A sound server that takes requests but answers none in time (it is
// stopped, or hangs).
inline base::Error server_not_answering_error() { return base::Error("the sound server is not answering"); }

inline base::Error miniaudio_error(int result) {
    if (zma_result_is_timeout(result) != 0) return server_not_answering_error();
    return base::Error(zma_result_text(result));
}

}  // namespace zarvi::voice::devices
