/*
 * Starts the windowed app. A builder gets the opener plugin and an invoke handler holding one
 * shared AppState. The app context is built on the context thread from the page assets, and the
 * built app then runs with that context.
 */
#include "zarvi/app/run.hpp"

#include "zarvi/app/commands.hpp"
#include "zarvi/page/assets.hpp"
#include "zarvi/shell/context_thread.hpp"
#include "zarvi/shell/webkit/app.hpp"
#include "zarvi/shell/webkit/app_config.hpp"
#include "zarvi/shell/webkit/opener.hpp"

namespace zarvi::app {

void run() {
    shell::webkit::Builder builder;
    builder.plugin(shell::webkit::opener_plugin());
    // The state lives for the whole run: the handler holds it.
    builder.invoke_handler(make_invoke_handler(std::make_shared<AppState>(), system_audio_host));
    // The context is built through build_on_context_thread rather than directly on this thread,
    // and only then moved into the builder.
    shell::AppContext context =
        shell::build_on_context_thread([] { return shell::webkit::build_app_context(page::assets()); });
    std::move(builder).build(std::move(context)).run();
}

}  // namespace zarvi::app
