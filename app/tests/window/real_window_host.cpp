// The program as users get it (the window, the built page, the real back
// end), plus a probe for the real-window test: the test writes JavaScript
// expressions on standard input, one JSON line each ({"id","script"}); a
// script added to the page evaluates each in the page and the host writes
// the result on standard output ("REPORT {json}" with "step" the id). The
// probe only reads the page: every action of the test is a real X event.
// It exists in this test program only, never in `zarvi`.

#include <cstdio>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "zarvi/app/commands.hpp"
#include "zarvi/base/thread.hpp"
#include "zarvi/page/assets.hpp"
#include "zarvi/shell/context_thread.hpp"
#include "zarvi/shell/webkit/app.hpp"
#include "zarvi/shell/webkit/app_config.hpp"
#include "zarvi/shell/webkit/opener.hpp"

namespace {

using namespace zarvi;
using shell::Invocation;
using shell::Json;

// Asks for the next query, evaluates it (awaiting a promise) and answers,
// for as long as the document lives; a new document starts its own loop.
constexpr const char* kProbeScript = R"js((() => {
  const bridge = window.__ZARVI__;
  const run = async () => {
    for (;;) {
      const query = await bridge.invoke('probe_next', {});
      let answer;
      try {
        answer = { value: await (0, eval)(query.script) };
      } catch (error) {
        answer = { error: String(error) };
      }
      await bridge.invoke('probe_answer', { step: query.id, ...answer });
    }
  };
  if (bridge) run();
})();
)js";

// Lines from standard input, handed to the page's next `probe_next`.
class Queries {
public:
    void add(std::string line) {
        std::optional<shell::Reply> waiting;
        {
            std::lock_guard lock(mutex_);
            if (!waiting_) {
                lines_.push_back(std::move(line));
                return;
            }
            waiting = std::move(waiting_);
            waiting_.reset();
        }
        answer(std::move(*waiting), line);
    }

    void next(shell::Reply reply) {
        std::string line;
        {
            std::lock_guard lock(mutex_);
            if (lines_.empty()) {
                waiting_ = std::move(reply);
                return;
            }
            line = std::move(lines_.front());
            lines_.pop_front();
        }
        answer(std::move(reply), line);
    }

private:
    static void answer(shell::Reply reply, const std::string& line) {
        const Json query = Json::parse(line, nullptr, false);
        if (!query.is_object()) return std::move(reply).reject("the probe got a line that is not a JSON object");
        std::move(reply).resolve(query);
    }

    std::mutex mutex_;
    std::deque<std::string> lines_;
    std::optional<shell::Reply> waiting_;
};

}  // namespace

int main() {
    auto queries = std::make_shared<Queries>();
    base::spawn_thread("probe-input", [queries] {
        for (std::string line; std::getline(std::cin, line);) queries->add(line);
    }).detach();

    shell::webkit::Builder builder;
    builder.plugin(shell::webkit::opener_plugin());
    builder.plugin(shell::webkit::Plugin{.name = "probe", .page_script = kProbeScript});
    auto product = app::make_invoke_handler(std::make_shared<app::AppState>(), app::system_audio_host);
    builder.invoke_handler([product, queries](const shell::AppHandle& app, Invocation& call) {
        if (call.command == "probe_next") {
            queries->next(std::move(call.reply));
        } else if (call.command == "probe_answer") {
            const std::string line = "REPORT " + shell::to_json_text(call.args) + "\n";
            std::fwrite(line.data(), 1, line.size(), stdout);
            std::fflush(stdout);
            std::move(call.reply).resolve(nullptr);
        } else {
            return product(app, call);
        }
        return true;
    });
    shell::AppContext context =
        shell::build_on_context_thread([] { return shell::webkit::build_app_context(page::assets()); });
    std::move(builder).build(std::move(context)).run();
}
