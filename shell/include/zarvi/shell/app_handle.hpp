#pragma once

#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "zarvi/shell/invocation.hpp"
#include "zarvi/shell/json.hpp"

namespace zarvi::shell {

// How a task that ended abnormally is reported to its waiter.
inline constexpr std::string_view kTaskFailed = "the task failed";
inline constexpr std::string_view kTaskCancelled = "the task was cancelled";

// The outcome of a task's future, its failure as text.
template <class Value>
std::expected<Value, std::string> await_task(std::future<Value>& result) {
    try {
        return result.get();
    } catch (const std::future_error& error) {
        if (error.code() == std::future_errc::broken_promise) return std::unexpected(std::string(kTaskCancelled));
        return std::unexpected(std::string(kTaskFailed) + ": " + error.what());
    } catch (const std::exception& error) {
        return std::unexpected(std::string(kTaskFailed) + ": " + error.what());
    } catch (...) {
        return std::unexpected(std::string(kTaskFailed));
    }
}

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

    // Runs `work` on the pool of blocking tasks and waits for it. A task
    // that ends abnormally (it throws, or the pool drops it unrun) gives the
    // text that says so instead of its result; nothing is rethrown.
    template <class Work>
    auto run_blocking(Work work) const -> std::expected<std::invoke_result_t<Work>, std::string> {
        using Value = std::invoke_result_t<Work>;
        auto task = std::make_shared<std::packaged_task<Value()>>(std::move(work));
        auto result = task->get_future();
        // The pool holds the only reference: a task it drops unrun breaks the promise.
        spawn_blocking([task = std::move(task)] { (*task)(); });
        return await_task(result);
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
