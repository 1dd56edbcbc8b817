#pragma once

#include <memory>

#include "zarvi/app/app_state.hpp"
#include "zarvi/shell/app_handle.hpp"

namespace zarvi::app {

// The handler of the page's commands: `get_state` and `disconnect` are
// answered at once on the calling (main) thread, the others run as tasks.
shell::InvokeHandler make_invoke_handler(std::shared_ptr<AppState> state);

}  // namespace zarvi::app
