#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace zarvi::control {

// Overwrites memory with zeros in a way the compiler cannot leave out.
void wipe_bytes(void* data, std::size_t size);

// Zeroes every block before giving it back, so that what the server sent
// (a session secret among it) stays nowhere in freed memory, also not in
// the blocks a growing buffer leaves behind.
template <class T>
struct WipingAllocator {
    using value_type = T;

    WipingAllocator() = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}

    T* allocate(std::size_t count) { return std::allocator<T>().allocate(count); }
    void deallocate(T* block, std::size_t count) noexcept {
        wipe_bytes(block, count * sizeof(T));
        std::allocator<T>().deallocate(block, count);
    }

    template <class U>
    bool operator==(const WipingAllocator<U>&) const noexcept {
        return true;
    }
};

// A message from the server, wiped when it goes.
using WipedText = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

}  // namespace zarvi::control
