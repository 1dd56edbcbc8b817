#pragma once

#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "zarvi/shell/app_context.hpp"
#include "zarvi/shell/json.hpp"
#include "zarvi/shell/webkit/app.hpp"

namespace zarvi::shell::webkit {

// The page's own commands, which need no permission: the back end's handler
// answers them (or says it has no such command).
struct ToBackEnd {};

enum class EventCommand { Listen, Unlisten };
// The event module's listen or unlisten, which the window itself keeps.
struct ToEvents {
    EventCommand command;
};

// An application-information query, answered from the context.
struct Answered {
    Json answer;
};

// A plug-in's command, to be run with the call.
struct ToPlugin {
    const PluginCommand* command;
};

// The text the page's call is rejected with: a shell command the window is
// not granted, or one that no module has.
struct Refused {
    std::string error;
};

using CommandRoute = std::variant<ToBackEnd, ToEvents, Answered, ToPlugin, Refused>;

// Where a command that the page in `window` invokes goes. Commands addressed
// to a shell module ("plugin:{module}|{command}") need the capability's grant
// of the module's permission set for the window; every other command goes to
// the back end.
CommandRoute route_command(const AppContext& context, std::span<const Plugin> plugins, std::string_view window,
                           std::string_view command);

}  // namespace zarvi::shell::webkit
