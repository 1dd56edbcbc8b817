// Replaces the global operator new so that benchmarks can show how many
// allocations a steady-state operation makes (the goal is none).
#include "counting_allocator.hpp"

#include <cstdlib>
#include <new>

namespace {
// Per thread, so that helper threads of a benchmark (a relay, say) do not count.
thread_local std::uint64_t t_allocations = 0;
}  // namespace

namespace zarvi::bench {
std::uint64_t allocation_count() { return t_allocations; }
}  // namespace zarvi::bench

void* operator new(std::size_t size) {
    ++t_allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
