// Allocations on the audio path, counted per thread down to malloc: C
// libraries (the FFT, the codecs) never go through operator new.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "counting_allocator.hpp"
#include "zarvi/voice/resampler.hpp"

namespace zarvi::voice {
namespace {

using bench::allocation_count;

// Keeps the compiler from removing an allocation whose result goes unused.
void* volatile g_kept = nullptr;
void* kept(void* p) {
    g_kept = p;
    return p;
}

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer's runtime does not report its aligned allocations.
constexpr bool kAlignedCounted = false;
#else
constexpr bool kAlignedCounted = true;
#endif

TEST(AllocationCounter, CountsEveryAllocationFunction) {
    struct Case {
        const char* name;
        bool counted;
        std::function<void()> allocate_and_release;
    } cases[] = {
        {"operator new", true, [] { delete static_cast<int*>(kept(new int(1))); }},
        {"malloc", true, [] { std::free(kept(std::malloc(16))); }},
        {"calloc", true, [] { std::free(kept(std::calloc(4, 4))); }},
        {"realloc", true, [] { std::free(kept(std::realloc(nullptr, 16))); }},
        {"aligned_alloc", kAlignedCounted, [] { std::free(kept(std::aligned_alloc(64, 64))); }},
        {"posix_memalign", kAlignedCounted,
         [] {
             void* p = nullptr;
             ASSERT_EQ(posix_memalign(&p, 64, 64), 0);
             std::free(kept(p));
         }},
        // Inside the C library itself.
        {"strdup", true, [] { std::free(kept(strdup("voice"))); }},
    };
    for (const Case& c : cases) {
        if (!c.counted) continue;
        const auto before = allocation_count();
        c.allocate_and_release();
        EXPECT_EQ(allocation_count() - before, 1u) << c.name;
    }
}

// Every rate a device may have, to and from the engine's 48 kHz. Once the
// first chunk has gone through, converting allocates nothing, whether the
// input comes in 20 ms frames or in pieces that leave a part chunk pending.
TEST(ResamplerAllocations, NoneAfterTheFirstChunkAtAnyDeviceRate) {
    constexpr std::uint32_t kEngineRate = 48000;
    constexpr std::uint32_t kDeviceRates[] = {8000,  11025, 16000, 22050, 24000,  32000,
                                              44100, 48000, 88200, 96000, 176400, 192000};
    constexpr std::size_t kChunks = 40;
    for (std::uint32_t device : kDeviceRates) {
        for (auto [in, out] : {std::pair{device, kEngineRate}, std::pair{kEngineRate, device}}) {
            auto resampler = new_resampler(in, out);
            ASSERT_TRUE(resampler) << in << " to " << out;
            const std::size_t chunk = in / 100;
            std::vector<float> input(chunk * kChunks);
            for (std::size_t n = 0; n < input.size(); ++n) {
                input[n] = float(0.5 * std::sin(2 * std::numbers::pi * 1000 * double(n) / in));
            }
            std::vector<float> output;
            output.reserve(std::size_t(out));
            ASSERT_TRUE(resample_block(*resampler, std::span(input).first(chunk), output));

            for (const std::size_t piece : {2 * chunk, chunk / 3 + 1}) {
                const auto before = allocation_count();
                for (std::size_t pos = chunk; pos + piece <= input.size(); pos += piece) {
                    output.clear();
                    ASSERT_TRUE(resample_block(*resampler, std::span(input).subspan(pos, piece), output));
                }
                EXPECT_EQ(allocation_count() - before, 0u)
                    << in << " to " << out << " in pieces of " << piece << " frames";
            }
        }
    }
}

}  // namespace
}  // namespace zarvi::voice
