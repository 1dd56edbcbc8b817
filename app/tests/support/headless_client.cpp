/*
 * HeadlessClient runs the headless host as a child process and speaks line-delimited JSON with it
 * over a pipe. send writes one command line of the form {"id","cmd","args"}. A reader thread
 * splits the child's output into lines, files answers by id, and appends state events along with
 * their arrival times and raw payload text. All of that shared data sits under mutex_, and
 * changed_ is notified after each line, which lets answer and wait_state block until the data they
 * need arrives. The destructor closes the child's input, waits up to about 2 s for it to exit,
 * then kills it.
 */
#include "headless_client.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string_view>

namespace zarvi::app::testing {

// The default program path comes from the build macro ZARVI_HEADLESS_PATH.
HeadlessClient::HeadlessClient() : HeadlessClient(ZARVI_HEADLESS_PATH) {}

HeadlessClient::HeadlessClient(const std::string& program) {
    int in[2], out[2];
    // The pipes are close-on-exec; dup2 below clears that flag on the new descriptors 0 and 1, so
    // only those two reach the program.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    child_ = fork();
    // In the child, stderr stays inherited from the test.
    if (child_ == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        // The test's own sockets (a devserver's listener, say) must not live on in the child.
        close_range(3, ~0U, 0);
        execl(program.c_str(), program.c_str(), nullptr);
        // _exit keeps the forked copy from running the test process's exit handlers when exec
        // fails.
        _exit(127);
    }
    // The parent closes the child's ends, so the reader gets end-of-file once the child has
    // exited.
    close(in[0]);
    close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
    reader_ = std::thread([this] { read_output(); });
}

HeadlessClient::~HeadlessClient() {
    close(to_child_);  // the host ends at the end of its input
    int status = 0;
    // 200 polls with 10 ms between them give the child about 2 s to exit on its own.
    for (int i = 0; i < 200 && waitpid(child_, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(10ms);
    if (waitpid(child_, &status, WNOHANG) == 0) {
        kill(child_, SIGKILL);
        waitpid(child_, &status, 0);
    }
    // The reader thread ends at end-of-file, which follows from the child having been reaped
    // above.
    reader_.join();
    close(from_child_);
}

void HeadlessClient::send_line(const std::string& line) {
    const std::string framed = line + "\n";
    // A short write is treated as a failure and throws.
    if (write(to_child_, framed.data(), framed.size()) != ssize_t(framed.size())) throw std::runtime_error("write");
}

int HeadlessClient::send(const std::string& command, Json args) {
    int id;
    {
        // The id is taken under the lock, so concurrent senders never share an id.
        std::lock_guard lock(mutex_);
        id = next_id_++;
    }
    // dump escapes any newlines inside strings, so each command stays one line.
    send_line(Json{{"id", id}, {"cmd", command}, {"args", std::move(args)}}.dump());
    return id;
}

HeadlessClient::Answer HeadlessClient::answer(int id, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // A timeout becomes an error Answer carrying this text, so a test fails instead of hanging;
    // answers are never removed, so the same id can be answered again.
    if (!changed_.wait_for(lock, limit, [&] { return answers_.contains(id); }))
        return std::unexpected("<no answer within the test's limit>");
    return answers_.at(id);
}

HeadlessClient::Answer HeadlessClient::call(const std::string& command, Json args, std::chrono::milliseconds limit) {
    return answer(send(command, std::move(args)), limit);
}

HeadlessClient::Answer HeadlessClient::join_voice(std::uint64_t room) {
    constexpr int kAttempts = 3;
    constexpr std::string_view kSlowServer = "the sound server is not answering";
    Answer joined;
    // Only errors naming the unresponsive sound server are retried, up to 3 calls; success or any
    // other error is returned at once.
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        joined = call("join_voice", Json{{"roomId", room}});
        if (joined || joined.error().find(kSlowServer) == std::string::npos) break;
    }
    return joined;
}

std::vector<Json> HeadlessClient::states() const {
    std::lock_guard lock(mutex_);
    return states_;
}

std::vector<std::string> HeadlessClient::state_texts() const {
    std::lock_guard lock(mutex_);
    return state_texts_;
}

std::optional<Json> HeadlessClient::wait_state(const std::function<bool(const Json&)>& test,
                                               std::chrono::milliseconds limit, std::size_t from, std::size_t* index) {
    // The predicate runs with mutex_ held, so it must not call members of this client that take
    // the same non-recursive lock.
    std::unique_lock lock(mutex_);
    std::optional<Json> found;
    changed_.wait_for(lock, limit, [&] {
        // On each wake the scan starts again at from, and returns the earliest match; index then
        // matches positions in state_arrivals and state_texts.
        for (std::size_t i = from; i < states_.size(); ++i) {
            if (test(states_[i])) {
                found = states_[i];
                if (index) *index = i;
                return true;
            }
        }
        return false;
    });
    return found;
}

std::vector<std::chrono::steady_clock::time_point> HeadlessClient::state_arrivals() const {
    std::lock_guard lock(mutex_);
    return state_arrivals_;
}

void HeadlessClient::read_output() {
    std::string pending;
    char buffer[4096];
    while (true) {
        const ssize_t got = read(from_child_, buffer, sizeof buffer);
        // End-of-file or a read error ends the thread; any unterminated tail left in pending is
        // dropped.
        if (got <= 0) return;
        pending.append(buffer, std::size_t(got));
        std::size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            // With exceptions off, a line that is not valid JSON parses to a discarded value that
            // has neither key, so it is skipped.
            const Json message = Json::parse(line, nullptr, false);
            std::lock_guard lock(mutex_);
            if (message.contains("event")) {
                states_.push_back(message["payload"]);
                state_arrivals_.push_back(std::chrono::steady_clock::now());
                // The payload's exact text, as the host wrote it.
                const std::string head = "{\"event\":\"state\",\"payload\":";
                // This cuts the payload out of the raw line by stripping the fixed prefix and the
                // final '}', which relies on the host writing exactly that prefix with no spaces.
                state_texts_.push_back(line.substr(head.size(), line.size() - head.size() - 1));
            } else if (message.contains("id") && message["id"].is_number_integer()) {
                const int id = message["id"].get<int>();
                // An answer holds the "ok" value when that key is present, otherwise the "error"
                // string.
                answers_[id] = message.contains("ok") ? Answer(message["ok"])
                                                      : Answer(std::unexpected(message["error"].get<std::string>()));
            }
            // The notify comes after every line, waking each waiting answer and wait_state call to
            // check again.
            changed_.notify_all();
        }
    }
}

}  // namespace zarvi::app::testing
