// Allocations on the audio path, counted per thread down to malloc: C
// libraries (the FFT, the codecs) never go through operator new.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "counting_allocator.hpp"
#include "resample/resampler.hpp"
#include "jitter/speaker_state.hpp"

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
    constexpr std::uint32_t kDeviceRates[] = {8000,  11025, 16000, 22050, 24000,  32000,  44100,
                                              44101, 48000, 88200, 96000, 176400, 192000, 383999};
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

// A relay that sends one packet from each of ever new sources, beside one
// speaker who talks all along: the table holds at most its bound of
// speakers and decoders, the talker is never the one to give way, and once
// the bound is reached no new source allocates anything.
TEST(SpeakerTableAllocations, AFloodOfNewSourcesIsHeldToTheBound) {
    using Clock = std::chrono::steady_clock;
    constexpr std::uint32_t kTalker = 1;
    constexpr std::uint32_t kFloodSources = 10'000;
    constexpr auto kPass = std::chrono::milliseconds(2);
    const std::vector<std::uint8_t> payload(60, 0x55);
    SpeakerTable speakers = new_speaker_table();
    EngineStats stats;
    Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);
    std::uint16_t talker_seq = 0;
    std::uint64_t allocations_at_bound = 0;
    std::optional<std::uint64_t> bound_reached_at;
    // The records are made outside the counted part: the receive thread makes them.
    ReceivedAudio flood{.payload = payload, .seq = 0};
    ReceivedAudio talk{.payload = payload, .source = kTalker};
    for (std::uint32_t source = 100; source < 100 + kFloodSources; ++source) {
        now += kPass;
        flood.arrival = talk.arrival = now;
        flood.source = source;
        talk.seq = talker_seq;
        talk.timestamp = std::uint32_t(talker_seq) * 960;
        const auto before = allocation_count();
        file_packet(speakers, flood, now, 1, 4);
        if (source % 10 == 0) {
            file_packet(speakers, talk, now, 1, 4);
            ++talker_seq;
            for (auto& [id, speaker] : speakers) {
                (void)next_frame(speaker, now);
                publish_counters(speaker, stats);
            }
        }
        remove_silent_speakers(speakers, now);
        if (bound_reached_at) allocations_at_bound += allocation_count() - before;
        // From here on, every slot the flood and the talker use has held a payload.
        if (!bound_reached_at && speakers.size() == kMaxSpeakers && talker_seq >= JitterBuffer::kSlots) {
            bound_reached_at = source;
        }
        ASSERT_LE(speakers.size(), kMaxSpeakers);
    }
    ASSERT_TRUE(bound_reached_at);
    EXPECT_EQ(speakers.decoders_made(), kMaxSpeakers);
    EXPECT_EQ(allocations_at_bound, 0u) << "after source " << *bound_reached_at;
    ASSERT_EQ(speakers.count(kTalker), 1u) << "the talker is never the longest silent";
    EXPECT_EQ(speakers.at(kTalker).counters.received, talker_seq);
    EXPECT_TRUE(speakers.at(kTalker).buffer.playing);
}

}  // namespace
}  // namespace zarvi::voice
