// Linked into a build of the headless program that must be reported by the
// sanitizer's leak check at its exit: memory that nothing reaches any more.
#include <cstdlib>

namespace {

// Unlike any other allocation, so that the report names this one.
constexpr std::size_t kLostBytes = 4242;

struct LoseMemory {
    LoseMemory() {
        void* volatile lost = std::malloc(kLostBytes);
        lost = nullptr;
    }
};

const LoseMemory lose_memory;

}  // namespace
