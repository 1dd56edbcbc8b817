/*
 * Runs the probe host in a private temporary home and drives the page by sending JSON lines that
 * carry an id and a script, then waiting for the report with that id. The constructor waits for a
 * button, then invokes connect and join_voice. ok_ holds whether all three succeeded.
 * count_changes installs the page counters, and changes_per_second reads them back later.
 */
#include "window_in_call.hpp"

#include <fstream>
#include <iterator>
#include <thread>

namespace zarvi::bench {
namespace {

using namespace std::chrono_literals;
using shell::test::Json;

// How long evaluate waits for each answer.
constexpr auto kPageAnswer = 60s;
constexpr auto kPagePoll = 100ms;

// Installed once; each call starts the counts again.
constexpr const char* kCountChanges = R"js((() => {
  if (!window.__zarvi_bench_counts) {
    window.__ZARVI__.listen('state', () => window.__zarvi_bench_counts.states++);
    new MutationObserver((changes) => {
      window.__zarvi_bench_counts.rings += changes.filter((c) => c.target.classList.contains('avatar')).length;
    }).observe(document.body, { attributes: true, attributeFilter: ['class'], subtree: true });
  }
  window.__zarvi_bench_counts = { states: 0, rings: 0 };
  return true;
})())js";

}  // namespace

// A first-run user of a window program: a home of its own.
shell::test::Environment user_environment(const shell::test::TempDir& home) {
    const auto& root = home.path();
    // Keeps the runtime directory owner-only, as XDG runtime directories are expected to be.
    std::filesystem::create_directories(root / "runtime");
    std::filesystem::permissions(root / "runtime", std::filesystem::perms::owner_all);
    // Points every XDG directory into the temporary home, so the run never touches the real user's
    // files.
    return {{"HOME", root.string()},
            {"XDG_DATA_HOME", (root / "data").string()},
            {"XDG_CONFIG_HOME", (root / "config").string()},
            {"XDG_CACHE_HOME", (root / "cache").string()},
            {"XDG_RUNTIME_DIR", (root / "runtime").string()},
            {"NO_AT_BRIDGE", "1"}};
}

// home_ is declared before host_, so the home exists before the host is started inside it.
WindowInCall::WindowInCall(const std::string& probe_host, const std::string& server, std::uint64_t room)
    : host_(std::vector<std::string>{probe_host}, user_environment(home_), home_.path() / "err") {
    // Dumping the string as JSON quotes and escapes it, so it is a valid JavaScript string
    // literal.
    const std::string address = Json(server).dump();
    // Short-circuit: once a step fails, the later invokes are skipped.
    ok_ = page("!!document.querySelector('button')") &&
          evaluate("window.__ZARVI__.invoke('connect', {server: " + address + ", name: 'Ann'}).then(() => true)") ==
              true &&
          evaluate("window.__ZARVI__.invoke('join_voice', {roomId: " + std::to_string(room) + "}).then(() => true)") ==
              true;
}

Json WindowInCall::evaluate(const std::string& expression) {
    // Each query gets a new id, so a late answer to an earlier query cannot be taken for this one.
    const std::string step = std::to_string(next_query_++);
    host_.send_line(Json{{"id", step}, {"script", expression}}.dump());
    const auto answer = host_.report(step, kPageAnswer);
    // A missing answer gives null, which never compares equal to true.
    return answer ? answer->value("value", Json()) : Json();
}

bool WindowInCall::page(const std::string& condition, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        // Only the exact value true counts; a truthy number or string keeps polling.
        if (evaluate(condition) == true) return true;
        std::this_thread::sleep_for(kPagePoll);
    }
    return false;
}

bool WindowInCall::count_changes() { return evaluate(kCountChanges) == true; }

std::pair<double, double> WindowInCall::changes_per_second(double seconds) {
    const Json counts = evaluate("window.__zarvi_bench_counts");
    // -1 for both when the counters are absent.
    if (!counts.is_object()) return {-1, -1};
    // 40 state events over 20 s give 2.0.
    return {counts["states"].get<double>() / seconds, counts["rings"].get<double>() / seconds};
}

std::string WindowInCall::errors() const {
    std::ifstream in(home_.path() / "err");
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace zarvi::bench
