/*
 * Hands a call to the handler; a false return rejects it with "Command {name} not found".
 */
#include "zarvi/shell/app_handle.hpp"
#include "zarvi/shell/args.hpp"

namespace zarvi::shell {

void dispatch(const InvokeHandler& handler, const AppHandle& app, Invocation call) {
    if (!handler(app, call)) std::move(call.reply).reject(command_not_found(call.command));
}

}  // namespace zarvi::shell
