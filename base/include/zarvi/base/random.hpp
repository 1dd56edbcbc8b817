#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace zarvi::base {

// Random bytes from the operating system's generator.
void fill_random(std::span<std::uint8_t> out);

// A fresh 16-byte key.
std::array<std::uint8_t, 16> random_key16();

// A uniform fraction in [0, 1) with 53 random bits.
double random_fraction();

}  // namespace zarvi::base
