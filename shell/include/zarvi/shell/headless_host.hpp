#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <istream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "zarvi/base/channel.hpp"
#include "zarvi/base/thread.hpp"
#include "zarvi/shell/app_handle.hpp"
#include "zarvi/shell/task_pool.hpp"

namespace zarvi::shell {

// Hosts the back end without a window, for development and tests. One JSON
// request per input line, {"id": any, "cmd": "name", "args": {...}}; one
// output line per answer, {"id": ..., "ok": value} or {"id": ..., "error":
// "text"}, and per event, {"event": "name", "payload": value}.
class HeadlessHost final : public AppHandle {
public:
    // The host lives until the process ends; it is never destroyed.
    explicit HeadlessHost(std::FILE* out);

    void emit(std::string_view event, std::string_view payload_json) const override;
    void spawn(std::function<void()> task) const override;
    void spawn_blocking(std::function<void()> task) const override;

    // Reads and dispatches requests on the calling thread until the input ends.
    void run(std::istream& in, const InvokeHandler& handler);

    // Waits until every line queued so far has been written.
    void flush() const;

private:
    void write_line(std::string line) const;
    void answer(const Json& id, const Reply::Answer& answer) const;

    // Lines go out through a writer thread, so that no caller ever waits
    // for the reader of the output.
    struct Output {
        std::mutex mutex;
        std::condition_variable written;
        std::uint64_t queued = 0;
        std::uint64_t done = 0;
    };
    std::shared_ptr<Output> output_ = std::make_shared<Output>();
    std::optional<base::Sender<std::string>> lines_;
    mutable TaskPool async_pool_{"async-task"};
    mutable TaskPool blocking_pool_{"blocking-task"};
};

}  // namespace zarvi::shell
