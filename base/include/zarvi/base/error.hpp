#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace zarvi::base {

// A failure as a chain of short English texts, outermost context first.
class Error {
public:
    explicit Error(std::string message) { chain_.push_back(std::move(message)); }

    // Wraps the error in one more layer of context.
    Error&& context(std::string outer) && {
        chain_.insert(chain_.begin(), std::move(outer));
        return std::move(*this);
    }
    Error& context(std::string outer) & {
        chain_.insert(chain_.begin(), std::move(outer));
        return *this;
    }

    const std::vector<std::string>& chain() const { return chain_; }

    // The chain joined with ": ", as the user sees it.
    std::string to_string() const;

private:
    std::vector<std::string> chain_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }

// Adds context to the error of a failed result; a success passes unchanged.
template <class T>
Result<T> with_context(Result<T>&& result, std::string outer) {
    if (!result) result.error().context(std::move(outer));
    return std::move(result);
}

// The text of the calling thread's errno, as the system words it.
std::string system_error_text(int error_number);

}  // namespace zarvi::base
