// Linked into a build of the headless program that must be reported by the
// sanitizer's leak check at its exit: memory that nothing reaches any more.
#include <cstdlib>

namespace {

// Unlike any other allocation, so that the report names this one.
constexpr std::size_t kLostBytes = 4242;

// The allocation's only address, forgotten at once; being volatile, the
// allocation cannot be left out.
void* volatile lost_memory = nullptr;

struct LoseMemory {
    LoseMemory() {
        lost_memory = std::malloc(kLostBytes);
        lost_memory = nullptr;
    }
};

const LoseMemory lose_memory;

}  // namespace
