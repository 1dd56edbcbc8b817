#pragma once

#include <cstdint>

namespace zarvi::bench {

// Allocations the calling thread has made through operator new.
std::uint64_t allocation_count();

}  // namespace zarvi::bench
