#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "devices/miniaudio/miniaudio_context.hpp"
#include "zarvi/base/error.hpp"

namespace zarvi::voice::devices {

// The host's current miniaudio context. A context whose connection to the
// sound server is gone (the server stopped or restarted) never recovers, so
// a call that fails that way makes a fresh context, marks the old one
// `replaced`, and runs once more on the fresh one. Every fresh context comes
// from `replace`; whatever is bound to a context (its streams, a watch of
// the server's changes) sees `replaced` and starts again on `current()`.
class ContextKeeper {
public:
    // The current context, made on first use.
    base::Result<std::shared_ptr<MiniaudioContext>> current();

    // Runs `call` (an int result of the shim, 0 for success, given the
    // context) under the context's call lock. When it fails because the
    // connection is gone, `context` becomes a fresh context and `call` runs
    // once more there. A server that did not answer in time is not asked
    // again within the same call: the context is given up, and the next call
    // makes a fresh one.
    template <class Call>
    base::Result<void> call(std::shared_ptr<MiniaudioContext>& context, Call&& call) {
        const ShimWaitLimit limit;
        int result = 0;
        {
            std::lock_guard lock(context->calls);
            result = call(*context);
            if (result == 0) return {};
            if (zma_result_is_timeout(result) != 0) {
                give_up(context);
                return std::unexpected(miniaudio_error(result));
            }
            if (zma_context_connection_lost(context->raw) == 0) return std::unexpected(miniaudio_error(result));
        }
        auto fresh = replace(context);
        if (!fresh) return std::unexpected(std::move(fresh.error()));
        context = std::move(*fresh);
        std::lock_guard lock(context->calls);
        result = call(*context);
        if (result != 0) return std::unexpected(miniaudio_error(result));
        return {};
    }

private:
    // `lost` is dead; the next call of `current` makes a fresh context.
    void give_up(const std::shared_ptr<MiniaudioContext>& lost);
    // A fresh context in place of `lost`, or the one another caller already
    // put there.
    base::Result<std::shared_ptr<MiniaudioContext>> replace(const std::shared_ptr<MiniaudioContext>& lost);
    base::Result<std::shared_ptr<MiniaudioContext>> make();

    std::mutex mutex_;
    std::shared_ptr<MiniaudioContext> context_;
    // Once one context worked, every later one uses its backend: with the
    // server away, the first working backend would be another (ALSA), and
    // the host would stay there.
    int backend_ = ZMA_ANY_BACKEND;
};

}  // namespace zarvi::voice::devices
