#pragma once

#include <functional>
#include <future>
#include <memory>
#include <string_view>
#include <type_traits>

#include "zarvi/shell/invocation.hpp"
#include "zarvi/shell/json.hpp"

namespace zarvi::shell {

// What the back end sees of the shell that hosts it: events to the page and
// the two task pools. Every host (the window, the headless host) implements it.
class AppHandle {
public:
    virtual ~AppHandle() = default;

    // Sends an event with a JSON payload (its compact text) to the page;
    // callable from any thread, never waits for the main thread.
    virtual void emit(std::string_view event, std::string_view payload_json) const = 0;

    // Runs a task on the pool of asynchronous tasks.
    virtual void spawn(std::function<void()> task) const = 0;

    // Runs a task on the pool of blocking tasks.
    virtual void spawn_blocking(std::function<void()> task) const = 0;

    // Runs `work` on the pool of blocking tasks; the future gives its result.
    template <class Work>
    auto run_blocking(Work work) const -> std::future<std::invoke_result_t<Work>> {
        using Value = std::invoke_result_t<Work>;
        auto task = std::make_shared<std::packaged_task<Value()>>(std::move(work));
        auto result = task->get_future();
        spawn_blocking([task] { (*task)(); });
        return result;
    }
};

// The back end's handler of the page's commands. It runs on the main thread
// for every call; it gives true when it took the call (and will answer it),
// false when the name is none of its commands.
using InvokeHandler = std::function<bool(const AppHandle& app, Invocation& call)>;

// Hands a call to the handler and refuses names it does not know with the
// shell's own "Command {} not found".
void dispatch(const InvokeHandler& handler, const AppHandle& app, Invocation call);

}  // namespace zarvi::shell
