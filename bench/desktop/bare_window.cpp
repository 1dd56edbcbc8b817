// The shell's bare window, to compare start-up with: the same window and web
// view showing the shell's own minimal start page, with no back end and no
// plug-in.

#include "bare_page.hpp"
#include "zarvi/shell/context_thread.hpp"
#include "zarvi/shell/webkit/app.hpp"
#include "zarvi/shell/webkit/app_config.hpp"

int main() {
    using namespace zarvi::shell;
    webkit::Builder builder;
    builder.invoke_handler([](const AppHandle&, Invocation&) { return false; });
    AppContext context = build_on_context_thread([] { return webkit::build_app_context(zarvi::bench::bare_page()); });
    std::move(builder).build(std::move(context)).run();
}
