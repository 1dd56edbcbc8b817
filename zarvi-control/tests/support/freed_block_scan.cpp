#include "freed_block_scan.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace zarvi::control::testing {
namespace {

constexpr std::size_t kMaxText = 64;

std::atomic<bool> g_armed{false};
const char* g_text = nullptr;
std::size_t g_text_size = 0;
std::size_t g_run = 0;
std::atomic<std::uint64_t> g_found_positions{0};
std::atomic<std::uint64_t> g_blocks{0};

void scan_block(const void* block, std::size_t size) {
    if (!g_armed.load(std::memory_order_acquire) || block == nullptr) return;
    std::uint64_t positions = 0;
    for (std::size_t i = 0; i + g_run <= g_text_size; ++i) {
        if (memmem(block, size, g_text + i, g_run) != nullptr) {
            for (std::size_t k = i; k < i + g_run; ++k) positions |= std::uint64_t(1) << k;
        }
    }
    if (positions == 0) return;
    g_found_positions.fetch_or(positions);
    g_blocks.fetch_add(1);
}

}  // namespace

void arm_freed_block_scan(std::string_view text, std::size_t run) {
    if (text.size() > kMaxText || run == 0 || run > text.size()) std::abort();
    g_text = text.data();
    g_text_size = text.size();
    g_run = run;
    g_found_positions = 0;
    g_blocks = 0;
    g_armed.store(true, std::memory_order_release);
}

FreedBlockFindings disarm_freed_block_scan() {
    g_armed.store(false, std::memory_order_release);
    return {.blocks = g_blocks.load(), .bytes = std::size_t(__builtin_popcountll(g_found_positions.load()))};
}

}  // namespace zarvi::control::testing

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)

extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*));
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void* p);

namespace {
void ignore_allocation(const volatile void*, std::size_t) {}
// Called before the block is released, while it still holds what it held.
void scan_before_release(const volatile void* p) {
    if (p != nullptr)
        zarvi::control::testing::scan_block(const_cast<const void*>(p), __sanitizer_get_allocated_size(p));
}
[[maybe_unused]] const bool g_hooked = [] {
    if (__sanitizer_install_malloc_and_free_hooks(ignore_allocation, scan_before_release) == 0) std::abort();
    return true;
}();
}  // namespace

#else

// operator delete and the C++ library release through free.
extern "C" {
void __libc_free(void* p);
void free(void* p) noexcept {
    if (p != nullptr) zarvi::control::testing::scan_block(p, malloc_usable_size(p));
    __libc_free(p);
}
}

#endif
