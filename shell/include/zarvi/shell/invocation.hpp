#pragma once

#include <expected>
#include <functional>
#include <string>

#include "zarvi/shell/json.hpp"

namespace zarvi::shell {

// The means to answer one command call of the page: a JSON value (as its
// compact text), or one failure text that the page receives as the
// rejection of its call.
class Reply {
public:
    using Answer = std::expected<std::string, std::string>;
    explicit Reply(std::function<void(Answer)> deliver) : deliver_(std::move(deliver)) {}
    Reply(Reply&&) noexcept = default;
    Reply& operator=(Reply&&) noexcept = default;

    void resolve(const Json& value) && { answer(to_json_text(value)); }
    // For values the back end writes itself, in its own key order.
    void resolve_json_text(std::string json_text) && { answer(std::move(json_text)); }
    void reject(std::string text) && { answer(std::unexpected(std::move(text))); }
    void answer(Answer answer) {
        if (auto deliver = std::exchange(deliver_, nullptr)) deliver(std::move(answer));
    }

private:
    std::function<void(Answer)> deliver_;
};

// One command call of the page: its name, its JSON object of arguments and
// the means to answer it.
struct Invocation {
    std::string command;
    Json args;
    Reply reply;
};

}  // namespace zarvi::shell
