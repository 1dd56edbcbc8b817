// The window with a stand-in back end, for the window tests: it answers
// get_state and disconnect the way the real commands do, and adds commands
// that let the test page prove replies and events from other threads and
// report what it saw on standard output ("REPORT {json}").

#include <cstdio>
#include <memory>

#include "window_test_page.hpp"
#include "zarvi/shell/args.hpp"
#include "zarvi/shell/context_thread.hpp"
#include "zarvi/shell/webkit/app.hpp"
#include "zarvi/shell/webkit/app_config.hpp"
#include "zarvi/shell/webkit/opener.hpp"

namespace {

using namespace zarvi::shell;

constexpr std::string_view kInitialState =
    R"({"connected":false,"server":"","name":"","rooms":[],"muted":false,"deafened":false,"voice":null,)"
    R"("reconnecting":null,"rejoin_room":null,"error":null})";
constexpr std::string_view kDisconnectedState =
    R"({"connected":false,"server":"test.invalid","name":"tester","rooms":[],"muted":false,"deafened":false,)"
    R"("voice":null,"reconnecting":null,"rejoin_room":null,"error":null})";

// Emits "tick" 1..count from a blocking task, then answers count from the
// asynchronous task that waited for it.
void count_from_thread(const AppHandle& app, Invocation& call) {
    auto shared = std::make_shared<Invocation>(std::move(call));
    app.spawn([&app, shared] {
        const auto count = required_arg(*shared, "count", read_u64);
        if (!count) return std::move(shared->reply).reject(count.error());
        auto counted = app.run_blocking([&app, n = *count] {
            for (std::uint64_t i = 1; i <= n; ++i) app.emit("tick", std::to_string(i));
            return n;
        });
        if (!counted) return std::move(shared->reply).reject(counted.error());
        std::move(shared->reply).resolve(*counted);
    });
}

bool stand_in(const AppHandle& app, Invocation& call) {
    if (call.command == "get_state") {
        std::move(call.reply).resolve_json_text(std::string(kInitialState));
    } else if (call.command == "disconnect") {
        app.emit("state", kDisconnectedState);
        std::move(call.reply).resolve(nullptr);
    } else if (call.command == "count_from_thread") {
        count_from_thread(app, call);
    } else if (call.command == "report") {
        const std::string line = "REPORT " + to_json_text(call.args) + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
        std::move(call.reply).resolve(nullptr);
    } else {
        return false;
    }
    return true;
}

}  // namespace

int main() {
    webkit::Builder builder;
    builder.plugin(webkit::opener_plugin());
    builder.invoke_handler(stand_in);
    AppContext context = build_on_context_thread([] { return webkit::build_app_context(test::window_test_page()); });
    std::move(builder).build(std::move(context)).run();
}
