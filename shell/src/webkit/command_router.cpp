/*
 * Decides where a command from the page goes. Names without the "plugin:" prefix go straight to
 * the back end with no permission check. Shell-module commands are checked against the window's
 * grant through the context's capability before they run.
 */
#include "command_router.hpp"

#include "app_info.hpp"
#include "bridge.hpp"
#include "zarvi/shell/args.hpp"

namespace zarvi::shell::webkit {
namespace {

constexpr std::string_view kEventModule = "event";

}  // namespace

CommandRoute route_command(const AppContext& context, std::span<const Plugin> plugins, std::string_view window,
                           std::string_view command) {
    const auto module = module_command(command);
    if (!module) return ToBackEnd{};
    const auto granted = [&](std::string_view permission) { return context.capability.grants(window, permission); };
    const auto denied = [&] {
        return Refused{"command " + std::string(command) + " not allowed on window " + std::string(window)};
    };
    // Other event-module commands fall through to the plug-ins below.
    if (module->module == kEventModule && (module->command == "listen" || module->command == "unlisten")) {
        if (!granted(kEventsPermission)) return denied();
        return ToEvents{module->command == "listen" ? EventCommand::Listen : EventCommand::Unlisten};
    }
    // A query or command that no module has is unknown to every window alike.
    if (module->module == kAppModule) {
        auto answer = app_info_answer(context, module->command);
        if (!answer) return Refused{command_not_found(command)};
        if (!granted(kAppInformationPermission)) return denied();
        return Answered{std::move(*answer)};
    }
    for (const Plugin& plugin : plugins) {
        if (plugin.name != module->module) continue;
        const auto found = plugin.commands.find(std::string(module->command));
        // Only the first plug-in with the module's name is searched; if it lacks the command, the
        // loop stops and the command is reported as not found.
        if (found == plugin.commands.end()) break;
        if (!granted(plugin.permission)) return denied();
        return ToPlugin{&found->second};
    }
    return Refused{command_not_found(command)};
}

}  // namespace zarvi::shell::webkit
