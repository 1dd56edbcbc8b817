/*
 * Wraps getrandom, retrying interrupted calls and treating any other failure as fatal; keys and
 * fractions are built from its bytes.
 */
#include "zarvi/base/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "zarvi/base/fatal.hpp"

namespace zarvi::base {

void fill_random(std::span<std::uint8_t> out) {
    std::size_t filled = 0;
    while (filled < out.size()) {
        const ssize_t got = getrandom(out.data() + filled, out.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            fatal(std::string("getrandom: ") + std::strerror(errno));
        }
        // A short read continues from where it stopped.
        filled += std::size_t(got);
    }
}

std::array<std::uint8_t, 16> random_key16() {
    std::array<std::uint8_t, 16> key;
    fill_random(key);
    return key;
}

double random_fraction() {
    std::uint8_t bytes[8];
    fill_random(bytes);
    std::uint64_t bits = 0;
    for (auto b : bytes) bits = (bits << 8) | b;
    constexpr double kTwoToMinus53 = 1.0 / double(std::uint64_t(1) << 53);
    // Keeps the top 53 of the 64 bits, scaled by 2^-53: all ones gives 1 - 2^-53, so the result
    // stays below 1.
    return double(bits >> 11) * kTwoToMinus53;
}

}  // namespace zarvi::base
