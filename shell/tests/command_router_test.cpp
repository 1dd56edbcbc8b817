/*
 * Tests route_command, which decides for a window label and a command name whether a call goes to
 * the back end, to event listening, to a fixed answer or to a plug-in command, or is refused.
 * describe turns each route into one line of text, so each case is a row of window, command and
 * expected line. expect_routes checks those rows against a context from build_app_context and the
 * opener plug-in. Page commands pass on any window, while "plugin:module|command" names must be
 * known and need that module's permission on that window.
 */
#include "command_router.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zarvi/shell/webkit/app_config.hpp"
#include "zarvi/shell/webkit/opener.hpp"

namespace zarvi::shell::webkit {
namespace {

// No files are needed for the context that these tests route against.
const AssetTable kNoAssets({}, {});

// A route as one line of text, so that a table can say what each call gets.
std::string describe(const CommandRoute& route, const std::vector<Plugin>& plugins) {
    if (std::holds_alternative<ToBackEnd>(route)) return "back end";
    if (const auto* events = std::get_if<ToEvents>(&route))
        return events->command == EventCommand::Listen ? "listen" : "unlisten";
    // The answer goes through to_json_text, so string answers appear with their quotes.
    if (const auto* answered = std::get_if<Answered>(&route)) return "answer " + to_json_text(answered->answer);
    if (const auto* plugin = std::get_if<ToPlugin>(&route)) {
        // The plug-in is found by the address of its command entry, so a route that points to no
        // listed entry shows as "plugin command of no plug-in".
        for (const Plugin& candidate : plugins)
            for (const auto& [name, command] : candidate.commands)
                if (&command == plugin->command) return "plugin " + candidate.name + "|" + name;
        return "plugin command of no plug-in";
    }
    // Any route not matched above is taken to be Refused.
    return "refused: " + std::get<Refused>(route).error;
}

struct Case {
    const char* window;
    const char* command;
    std::string route;
};

// Streaming command and window names the failing row.
void expect_routes(const AppContext& context, const std::vector<Plugin>& plugins, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        EXPECT_EQ(describe(route_command(context, plugins, c.window, c.command), plugins), c.route)
            << c.command << " on window " << c.window;
    }
}

// The application's configuration: the window `main` may call the shell
// commands the page uses, and any other window none of them; the page's own
// commands go to the back end without a permission.
TEST(CommandRouter, AnswersEachWindowAsTheCapabilityGrants) {
    const auto context = build_app_context(kNoAssets);
    ASSERT_TRUE(context);
    const std::vector<Plugin> plugins{opener_plugin()};
    std::vector<Case> cases;
    // Page commands reach the back end on any window, even one the capability does not name.
    for (const char* command : {"connect", "disconnect", "get_state", "list_audio_devices", "set_audio_devices",
                                "set_audio_processing", "set_voice_state", "join_voice", "leave_voice"}) {
        cases.push_back({"main", command, "back end"});
        cases.push_back({"other", command, "back end"});
    }
    // Window labels match exactly, so "Main" and an empty label are refused, and the refusal names
    // the window. An unknown module command is "not found", with a capital C and no window, even
    // where the window lacks permission, so that outcome comes before the permission check.
    const std::vector<Case> shell_commands = {
        {"main", "plugin:event|listen", "listen"},
        {"main", "plugin:event|unlisten", "unlisten"},
        {"main", "plugin:app|name", R"(answer "Zarvi")"},
        {"main", "plugin:app|version", R"(answer "0.1.0")"},
        {"main", "plugin:app|identifier", R"(answer "org.brindlewharf.zarvi")"},
        {"main", "plugin:opener|open_url", "plugin opener|open_url"},
        {"other", "plugin:event|listen", "refused: command plugin:event|listen not allowed on window other"},
        {"other", "plugin:event|unlisten", "refused: command plugin:event|unlisten not allowed on window other"},
        {"other", "plugin:app|name", "refused: command plugin:app|name not allowed on window other"},
        {"other", "plugin:opener|open_url", "refused: command plugin:opener|open_url not allowed on window other"},
        {"Main", "plugin:event|listen", "refused: command plugin:event|listen not allowed on window Main"},
        {"", "plugin:app|version", "refused: command plugin:app|version not allowed on window "},
        // What no module has is unknown on every window.
        {"main", "plugin:event|emit", "refused: Command plugin:event|emit not found"},
        {"main", "plugin:app|nothing", "refused: Command plugin:app|nothing not found"},
        {"other", "plugin:app|nothing", "refused: Command plugin:app|nothing not found"},
        {"main", "plugin:opener|reveal", "refused: Command plugin:opener|reveal not found"},
        {"other", "plugin:nothing|here", "refused: Command plugin:nothing|here not found"},
        // Not a module's name: the back end says whether it has the command.
        {"main", "plugin:opener", "back end"},
        {"main", "get_State", "back end"},
    };
    // The shell rows follow the page-command rows.
    cases.insert(cases.end(), shell_commands.begin(), shell_commands.end());
    expect_routes(*context, plugins, cases);
}

// Each shell command asks for its own module's permission set, not for any.
TEST(CommandRouter, EachModuleNeedsItsOwnPermission) {
    // Not const, because the test replaces the capability's permissions.
    auto context = build_app_context(kNoAssets);
    ASSERT_TRUE(context);
    // With only the events permission, listen passes, the other modules are refused and page
    // commands still reach the back end.
    context->capability.permissions = {std::string(kEventsPermission)};
    const std::vector<Plugin> plugins{opener_plugin()};
    expect_routes(
        *context, plugins,
        {
            {"main", "plugin:event|listen", "listen"},
            {"main", "plugin:app|name", "refused: command plugin:app|name not allowed on window main"},
            {"main", "plugin:opener|open_url", "refused: command plugin:opener|open_url not allowed on window main"},
            {"main", "join_voice", "back end"},
        });
    // With only the link-opener permission, open_url passes and the event commands are refused.
    context->capability.permissions = {std::string(kLinkOpenerPermission)};
    expect_routes(
        *context, plugins,
        {
            {"main", "plugin:opener|open_url", "plugin opener|open_url"},
            {"main", "plugin:event|unlisten", "refused: command plugin:event|unlisten not allowed on window main"},
        });
}

}  // namespace
}  // namespace zarvi::shell::webkit
