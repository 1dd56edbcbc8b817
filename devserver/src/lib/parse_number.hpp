#pragma once

#include <charconv>
#include <string>
#include <string_view>

#include "zarvi/base/error.hpp"

namespace zarvi::devserver {

// The whole text as a number of type T, named `what` in the error.
template <class T>
base::Result<T> parse_number(std::string_view what, std::string_view text) {
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return base::fail("bad value for " + std::string(what) + ": " + std::string(text));
    }
    return value;
}

}  // namespace zarvi::devserver
