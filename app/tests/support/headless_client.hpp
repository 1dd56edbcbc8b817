#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace zarvi::app::testing {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Polls the test until it holds or the limit passes; the last look decides.
template <class Test>
bool eventually(Test test, std::chrono::milliseconds limit = 5s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (test()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return test();
}

// Whether a snapshot shows the user in the voice of `room`.
inline bool in_voice(const Json& snapshot, std::uint64_t room) {
    return !snapshot["voice"].is_null() && snapshot["voice"]["room_id"] == room;
}

// Runs `zarvi-headless` as a child process and talks to it in JSON lines.
class HeadlessClient {
public:
    // An answer: the "ok" value or the "error" text.
    using Answer = std::expected<Json, std::string>;

    HeadlessClient();
    // Another build of the host, for comparing builds.
    explicit HeadlessClient(const std::string& program);
    ~HeadlessClient();
    HeadlessClient(const HeadlessClient&) = delete;
    HeadlessClient& operator=(const HeadlessClient&) = delete;

    // Sends a request and waits for its answer.
    Answer call(const std::string& command, Json args = Json::object(), std::chrono::milliseconds limit = 30s);
    // Sends a request without waiting; `answer` waits for it later.
    int send(const std::string& command, Json args = Json::object());
    Answer answer(int id, std::chrono::milliseconds limit = 30s);
    // "join_voice", joined again while the answer is that the sound server
    // did not answer in time: a sanitizer build on a busy machine can be
    // slower than the client's limit for a live server.
    Answer join_voice(std::uint64_t room);
    // Sends a raw line, for malformed requests.
    void send_line(const std::string& line);
    // The host's process, for measuring it.
    pid_t pid() const { return child_; }

    // Every "state" payload so far, as parsed JSON and as the exact text.
    std::vector<Json> states() const;
    std::vector<std::string> state_texts() const;
    // When each state arrived here, so pauses are measured from arrival, not from when a test looked.
    std::vector<std::chrono::steady_clock::time_point> state_arrivals() const;
    // Waits for a state (from the `from`-th on) that satisfies the test; `index` gets its position.
    std::optional<Json> wait_state(const std::function<bool(const Json&)>& test, std::chrono::milliseconds limit = 10s,
                                   std::size_t from = 0, std::size_t* index = nullptr);

private:
    void read_output();

    pid_t child_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
    int next_id_ = 1;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<int, Answer> answers_;
    std::vector<Json> states_;
    std::vector<std::string> state_texts_;
    std::vector<std::chrono::steady_clock::time_point> state_arrivals_;
    std::thread reader_;
};

}  // namespace zarvi::app::testing

// GoogleTest finds this through the answer's JSON type, so a failed
// comparison of answers prints the value or the error text, not bytes.
namespace nlohmann {
inline void PrintTo(const std::expected<json, std::string>& answer, std::ostream* out) {
    if (answer) {
        *out << answer->dump();
    } else {
        *out << "error \"" << answer.error() << '"';
    }
}
}  // namespace nlohmann
