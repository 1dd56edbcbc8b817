#pragma once

#include <cstdint>

namespace zarvi::bench {

// Heap allocations the calling thread has made: malloc, calloc, realloc,
// the aligned forms and operator new (which allocates through malloc).
// Linking counting_allocator.cpp into a program puts the count in place.
std::uint64_t allocation_count();

}  // namespace zarvi::bench
