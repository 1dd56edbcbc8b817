/*
 * Reads and writes unsigned integers most significant byte first, one byte per step, for any
 * integer width.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zarvi::proto {

// Big-endian (network order) reads and appends.

template <class T>
T read_be(std::span<const std::uint8_t> bytes, std::size_t offset) {
    T value = 0;
    // There is no bounds check, so the caller must supply sizeof(T) bytes from offset. The cast
    // back to T drops bits shifted past its width.
    for (std::size_t i = 0; i < sizeof(T); ++i) value = T(value << 8) | T(bytes[offset + i]);
    return value;
}

template <class T>
void append_be(std::vector<std::uint8_t>& out, T value) {
    for (std::size_t i = sizeof(T); i-- > 0;) out.push_back(std::uint8_t(value >> (8 * i)));
}

}  // namespace zarvi::proto
