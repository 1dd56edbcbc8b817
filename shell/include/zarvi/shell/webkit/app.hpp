#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zarvi/shell/app_context.hpp"
#include "zarvi/shell/app_handle.hpp"
#include "zarvi/shell/invocation.hpp"

// The desktop shell on WebKitGTK: one window showing the page from the
// application origin, the page bridge, events and the task pools. WebKit
// and GTK stay inside the library.
namespace zarvi::shell::webkit {

// A command of a shell plug-in; it runs on the main thread and answers
// through the call's reply, at once or later.
using PluginCommand = std::function<void(Invocation call)>;

// A plug-in: its commands, invoked by the page as "plugin:{name}|{command}"
// and granted by its permission set, and a script that the shell adds to the
// page before the page's own scripts run.
struct Plugin {
    std::string name;
    std::string permission;
    std::string page_script;
    std::map<std::string, PluginCommand> commands;
};

class WindowApp;

class App {
public:
    explicit App(std::unique_ptr<WindowApp> app);
    App(App&&) noexcept;
    ~App();

    // Runs the event loop on the calling thread, which must be the one that
    // built the application: the window `main` shows its page. When the loop
    // ends (the window is closed), the process exits at once with the
    // loop's exit code; nothing is stopped or released first.
    [[noreturn]] void run() &&;

private:
    std::unique_ptr<WindowApp> app_;
};

class Builder {
public:
    Builder& plugin(Plugin plugin);
    // The back end's handler of every command not addressed to a plug-in.
    Builder& invoke_handler(InvokeHandler handler);

    // Builds the application on the calling thread (the main thread). A
    // failure is fatal: "error while running application: {}".
    App build(AppContext context) &&;

private:
    std::vector<Plugin> plugins_;
    InvokeHandler handler_;
};

}  // namespace zarvi::shell::webkit
