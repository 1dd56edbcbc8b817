/*
 * Keeps one shared miniaudio context under `mutex_`. `current()` makes it on first use,
 * `give_up()` drops a context whose server timed out, and `replace()` swaps a lost context for a
 * fresh one unless another caller already did. `make()` creates each context and pins later ones
 * to the backend the first one found. Lost contexts are marked `replaced` under the lock.
 */
#include "devices/miniaudio/context_keeper.hpp"

#include "devices/miniaudio/pulse/application_name.hpp"

namespace zarvi::voice::devices {
namespace {

constexpr const char* kServerUnreachable = "cannot reach the sound server";

}  // namespace

base::Result<std::shared_ptr<MiniaudioContext>> ContextKeeper::current() {
    std::lock_guard lock(mutex_);
    if (!context_) {
        // The thread's deadline, if any, bounds how long `make()` waits for the server.
        const ShimWaitLimit limit;
        auto made = make();
        if (!made) return std::unexpected(std::move(made.error()));
        context_ = std::move(*made);
    }
    return context_;
}

void ContextKeeper::give_up(const std::shared_ptr<MiniaudioContext>& lost) {
    std::lock_guard lock(mutex_);
    lost->replaced.store(true);
    if (context_ == lost) context_.reset();
}

base::Result<std::shared_ptr<MiniaudioContext>> ContextKeeper::replace(const std::shared_ptr<MiniaudioContext>& lost) {
    std::lock_guard lock(mutex_);
    // Another caller already replaced `lost`, so its context is returned rather than making a
    // second one.
    if (context_ != lost && context_) return context_;
    lost->replaced.store(true);
    auto made = make();
    if (!made) {
        // The next call tries again; the lost context is of no more use.
        context_.reset();
        return std::unexpected(std::move(made.error()));
    }
    context_ = std::move(*made);
    return context_;
}

base::Result<std::shared_ptr<MiniaudioContext>> ContextKeeper::make() {
    zma_context* raw = nullptr;
    if (const int result = zma_context_create(kApplicationName, backend_, &raw); result != 0) {
        // A timeout gets no extra context, so callers still see it as the server not answering.
        if (zma_result_is_timeout(result) != 0) return std::unexpected(miniaudio_error(result));
        // Once a server was reached, a failure is that server's absence.
        return std::unexpected(
            miniaudio_error(result).context(backend_ == ZMA_ANY_BACKEND ? "no audio backend" : kServerUnreachable));
    }
    backend_ = zma_context_backend(raw);
    return std::make_shared<MiniaudioContext>(raw);
}

}  // namespace zarvi::voice::devices
