// Counts every heap allocation the calling thread makes, so that benchmarks
// and tests can show how many allocations a steady-state operation makes
// (the goal is none). C libraries such as codecs and FFTs allocate with
// malloc, not operator new, so the count is taken below both.
#include "counting_allocator.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdlib>

namespace {
// Per thread, so that helper threads of a benchmark (a relay, say) do not count.
constinit thread_local std::uint64_t t_allocations = 0;
}  // namespace

namespace zarvi::bench {
std::uint64_t allocation_count() { return t_allocations; }
}  // namespace zarvi::bench

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)

// A sanitizer owns malloc; it reports each allocation to a hook instead
// (ThreadSanitizer's runtime leaves the aligned forms out).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*));

namespace {
void count_allocation(const volatile void*, std::size_t) { ++t_allocations; }
void ignore_release(const volatile void*) {}
[[maybe_unused]] const bool g_hooked = [] {
    if (__sanitizer_install_malloc_and_free_hooks(count_allocation, ignore_release) == 0) std::abort();
    return true;
}();
}  // namespace

#else

// Every allocation function of the C library, forwarded to glibc's own
// allocator; operator new and the C++ library end up here too.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void* __libc_valloc(std::size_t size);
void* __libc_pvalloc(std::size_t size);
void __libc_free(void* p);

void* malloc(std::size_t size) noexcept {
    ++t_allocations;
    return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) noexcept {
    ++t_allocations;
    return __libc_calloc(count, size);
}
void* realloc(void* p, std::size_t size) noexcept {
    ++t_allocations;
    return __libc_realloc(p, size);
}
void* memalign(std::size_t alignment, std::size_t size) noexcept {
    ++t_allocations;
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept { return memalign(alignment, size); }
int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept {
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
    void* p = memalign(alignment, size);
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}
void* valloc(std::size_t size) noexcept {
    ++t_allocations;
    return __libc_valloc(size);
}
void* pvalloc(std::size_t size) noexcept {
    ++t_allocations;
    return __libc_pvalloc(size);
}
void free(void* p) noexcept { __libc_free(p); }
}

#endif
