#pragma once

#include <cstdint>

namespace zarvi::bench {

// Allocations made through operator new since the program started.
std::uint64_t allocation_count();

}  // namespace zarvi::bench
