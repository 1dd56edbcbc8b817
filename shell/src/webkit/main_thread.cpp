#include "main_thread.hpp"

#include <glib.h>

namespace zarvi::shell::webkit {

// An idle source rather than g_main_context_invoke: that runs at once on the
// main thread and could overtake work other threads queued before.
void on_main_thread(std::function<void()> work) {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer held) -> gboolean {
            (*static_cast<std::function<void()>*>(held))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(work)),
        [](gpointer held) { delete static_cast<std::function<void()>*>(held); });
}

}  // namespace zarvi::shell::webkit
