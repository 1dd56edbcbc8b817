/*
 * Converts hexadecimal text into bytes so tests can write expected datagrams compactly. from_hex
 * reads hex digits pair by pair and skips every other character, and array_from_hex copies that
 * result into a fixed-size array.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zarvi::proto::testing {

// Hexadecimal text to bytes; spaces and colons between pairs are ignored.
inline std::vector<std::uint8_t> from_hex(std::string_view text) {
    std::vector<std::uint8_t> bytes;
    // Holds the first digit of a pair, or -1 while none is pending; an unpaired final digit is
    // dropped, so "abc" gives the single byte 0xAB.
    int high = -1;
    for (char c : text) {
        int nibble;
        if (c >= '0' && c <= '9')
            nibble = c - '0';
        else if (c >= 'a' && c <= 'f')
            nibble = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            nibble = c - 'A' + 10;
        else
            continue;
        if (high < 0) {
            high = nibble;
        } else {
            bytes.push_back(std::uint8_t(high << 4 | nibble));
            high = -1;
        }
    }
    return bytes;
}

template <std::size_t N>
std::array<std::uint8_t, N> array_from_hex(std::string_view text) {
    const auto bytes = from_hex(text);
    std::array<std::uint8_t, N> out{};
    // Copies at most N bytes: a shorter text leaves the rest zero and a longer one is cut, e.g. N
    // = 4 and "0102" gives {1, 2, 0, 0}.
    std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
    return out;
}

}  // namespace zarvi::proto::testing
