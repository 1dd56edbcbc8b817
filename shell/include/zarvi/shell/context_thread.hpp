#pragma once

#include <cstddef>
#include <functional>

#include "zarvi/base/error.hpp"
#include "zarvi/shell/app_context.hpp"

namespace zarvi::shell {

inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

// Builds the context on a short-lived thread with an 8 MiB stack and waits
// for it without a time limit. Every failure is fatal: the thread that
// cannot be created or joined, and a failed build, reported from the
// context thread with its own message.
AppContext build_on_context_thread(std::function<base::Result<AppContext>()> build);

}  // namespace zarvi::shell
