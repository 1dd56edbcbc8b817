/*
 * Runs the context builder on a dedicated pthread whose stack size is set explicitly, then hands
 * the built context back to the caller. The job lives on the caller's stack and is passed by
 * pointer; the caller blocks in pthread_join, so the job outlives the thread's whole run.
 */
#include "zarvi/shell/context_thread.hpp"

#include <pthread.h>

#include <optional>
#include <string>

#include "zarvi/base/fatal.hpp"

namespace zarvi::shell {
namespace {

struct ContextJob {
    std::function<base::Result<AppContext>()> build;
    std::optional<AppContext> context;
};

// Thread entry. A failed build ends the process from this thread, so a normal return always leaves
// job.context filled.
void* build_context(void* raw) {
    auto& job = *static_cast<ContextJob*>(raw);
    pthread_setname_np(pthread_self(), "app-context");
    auto built = job.build();
    if (!built) base::fatal(built.error().to_string());
    job.context = std::move(*built);
    return nullptr;
}

}  // namespace

// Not base::spawn_thread: start-up reports its own texts for these failures.
AppContext build_on_context_thread(std::function<base::Result<AppContext>()> build) {
    ContextJob job{std::move(build), std::nullopt};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kContextThreadStack);
    pthread_t thread;
    const int created = pthread_create(&thread, &attributes, build_context, &job);
    // Destroying the attributes after creation does not affect the thread already created with
    // them.
    pthread_attr_destroy(&attributes);
    if (created != 0) base::fatal("unable to create thread with 8MiB stack: " + base::system_error_text(created));
    if (const int joined = pthread_join(thread, nullptr); joined != 0)
        base::fatal("failed to join on thread: " + base::system_error_text(joined));
    // Reached only after a successful join, when the context holds a value.
    return std::move(*job.context);
}

}  // namespace zarvi::shell
