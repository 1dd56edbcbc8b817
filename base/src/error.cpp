#include "zarvi/base/error.hpp"

#include <cstring>

namespace zarvi::base {

std::string Error::to_string() const {
    std::string joined;
    for (const auto& part : chain_) {
        if (!joined.empty()) joined += ": ";
        joined += part;
    }
    return joined;
}

std::string system_error_text(int error_number) {
    char buffer[256];
    // The GNU strerror_r may return a static string instead of filling the
    // buffer. The text alone: people read it, and the number tells them nothing.
    return strerror_r(error_number, buffer, sizeof buffer);
}

}  // namespace zarvi::base
